// Objects/frame_locals.cpp: "FrameLocalsProxy", the write-through mapping over the slots of
// one frame, and the locals mapping of an evaluation frame.
// Invariant: the proxy holds one owned reference to a frame object; every read and write
// goes to that object's current frame, so a proxy stays valid after the activation ended
// (the slots then live in the frame object).

#include "internal/frameobject.h"

#include "Kavrel.h"
#include "internal/ref.h"

#include <utility>

namespace kv {
namespace {

// The reference from proxy to frame object can be part of a cycle, for instance when a local
// variable of the frame holds the proxy. The type therefore takes part in garbage collection.
struct ProxyObject {
    KvObject ob_base;
    KvObject *frame;  // owned frame object
};

inline ProxyObject *asProxy(KvObject *op) noexcept { return reinterpret_cast<ProxyObject *>(op); }
inline KvFrameObj *frameOf(KvObject *proxy) noexcept { return reinterpret_cast<KvFrameObj *>(asProxy(proxy)->frame); }
// Looked up afresh by each operation and not stored in the proxy, because frame_ptr changes when
// the activation ends.
inline KvEvalFrame *evalFrameOf(KvObject *proxy) noexcept { return frameOf(proxy)->frame_ptr; }

// One kind byte per slot, under the same index as frame_slots and co_localsplusnames.
inline const uint8_t *kindsOf(KvCodeObj *code) noexcept {
    return reinterpret_cast<const uint8_t *>(KvBytes_AS_STRING(code->co_slotkinds));
}

/// The value slot i shows (cells read through): new reference, or null when unbound.
/// Sets an error only when a tagged small integer cannot be boxed.
KvObject *readSlot(KvEvalFrame *frame, int i) noexcept {
    KvTaggedRef r = frame->frame_slots[i];
    if (kvRefIsNull(r) || kvRefIsError(r)) return nullptr;
    if (kvRefIsTaggedInt(r)) return _KvFrame_TaggedIntObject(frame, r);  // the binding keeps it
    KvObject *value = kvRefObject(r);
    uint8_t kind = kindsOf(kvFrameCode(frame))[i];
    // Both the kind and the object are checked. A cell slot may still hold a bare value before its
    // cell exists, and an ordinary local may have a cell object as its value, which must then be
    // shown as it is.
    if ((kind == KV_SLOT_FREE || (kind & KV_SLOT_CELL)) && KvCell_Check(value)) {
        value = reinterpret_cast<KvCellObject *>(value)->ob_ref;
        // An empty cell is an unbound variable, not an error, so no exception is set.
        if (value == nullptr) return nullptr;
    }
    return Kv_NewRef(value);
}

constexpr int kNotSlot = -1;
constexpr int kLookupError = -2;

/// The slot that answers for key: read mode wants a slot with a value (handed out through
/// *value), write mode a slot that is not hidden. kNotSlot or kLookupError otherwise.
int keyIndex(KvEvalFrame *frame, KvObject *key, bool write, KvObject **value) noexcept {
    if (value) *value = nullptr;
    // Hashing comes first, so an unhashable key raises as it would with a dict, even when no slot
    // is looked at.
    Kv_hash_t hash = KvObject_Hash(key);
    if (hash == -1) return kLookupError;
    KvCodeObj *code = kvFrameCode(frame);
    const uint8_t *kinds = kindsOf(code);
    auto answers = [&](int i) -> bool {
        // Writing needs no current value, so an unbound local can be assigned; reading passes over
        // it.
        if (write) return !(kinds[i] & KV_SLOT_HIDDEN);
        KvObject *v = readSlot(frame, i);
        if (v == nullptr) return false;
        if (value) *value = v;
        else Kv_DECREF(v);
        return true;
    };
    bool matchedIdentity = false;
    for (int i = 0; i < code->co_slotcount; ++i) {
        // A name may occur in several slots, so a match that does not answer does not end the
        // search. If slot 0 is a hidden x and slot 3 a visible x, a write skips slot 0 and returns
        // 3.
        if (KvTuple_GET_ITEM(code->co_localsplusnames, i) != key) continue;
        matchedIdentity = true;
        if (answers(i)) return i;
    }
    // readSlot returns null both for an unbound slot and for a failed boxing; only the pending
    // exception separates the two.
    if (KvErr_Occurred()) return kLookupError;
    // The name exists but no slot answered for it, so the slower search by equality is skipped.
    if (matchedIdentity) return kNotSlot;
    for (int i = 0; i < code->co_slotcount; ++i) {
        KvObject *name = KvTuple_GET_ITEM(code->co_localsplusnames, i);
        // Comparing hashes first spares the costlier comparison, which for a key that is not a
        // plain str may run code of its own and fail.
        if (KvObject_Hash(name) != hash) continue;
        int eq = KvObject_RichCompareBool(name, key, KvCmp_EQUAL);
        if (eq < 0) return kLookupError;
        if (eq && answers(i)) return i;
        if (KvErr_Occurred()) return kLookupError;
    }
    return kNotSlot;
}

// Slots come first, then extra_locals, which holds the names written through a proxy that have no
// writable slot. Returns a new reference; a local that is currently unbound raises KeyError like
// an unknown name.
KvObject *proxyGetItem(KvObject *self, KvObject *key) {
    KvObject *value = nullptr;
    int i = keyIndex(evalFrameOf(self), key, false, &value);
    if (i == kLookupError) return nullptr;
    if (i >= 0) return value;
    if (KvObject *extra = frameOf(self)->extra_locals) {
        KvObject *found = nullptr;
        if (KvDict_GetItemRef(extra, key, &found) < 0) return nullptr;
        if (found) return found;
    }
    KvErr_Format(KvExc_KeyError, "local variable '%R' is not defined", key);
    return nullptr;
}

/// Keeps a replaced slot value alive for as long as the frame object: running code may
/// still hold uncounted copies of it on its value stack.
int keepOverwritten(KvFrameObj *f, KvObject *old) noexcept {
    KvObject *prev = f->overwritten_locals;
    Kv_ssize_t n = prev ? KvTuple_GET_SIZE(prev) : 0;
    // Tuples have a fixed size, so each overwrite copies the former entries into a new tuple: with
    // two values kept, the third goes to index 2. The cost grows with the number of overwrites.
    KvObject *grown = KvTuple_New(n + 1);
    if (grown == nullptr) return -1;
    for (Kv_ssize_t i = 0; i < n; ++i) KvTuple_SET_ITEM(grown, i, Kv_NewRef(KvTuple_GET_ITEM(prev, i)));
    KvTuple_SET_ITEM(grown, n, Kv_NewRef(old));
    // The new tuple is complete and has its own references before it replaces the old one, so
    // dropping prev frees none of the kept values.
    f->overwritten_locals = grown;
    Kv_XDECREF(prev);
    return 0;
}

constexpr uint32_t kImmortalBit = 0x80000000u;
// Immortal objects are not freed, so proxySetItem need not keep them alive after replacing them.
bool isImmortal(KvObject *o) noexcept { return (o->ob_refcount & kImmortalBit) != 0; }

// Serves both assignment and deletion; a null value means delete. Returns 0, or -1 with an
// exception set.
int proxySetItem(KvObject *self, KvObject *key, KvObject *value) {
    KvFrameObj *f = frameOf(self);
    KvEvalFrame *frame = f->frame_ptr;
    int i = keyIndex(frame, key, true, nullptr);
    if (i == kLookupError) return -1;
    if (i >= 0) {
        // A slot belongs to the code's fixed layout, so it can be rebound but not deleted. Only
        // names in extra_locals can be removed.
        if (value == nullptr) {
            KvErr_SetString(KvExc_ValueError, "cannot remove local variables from FrameLocalsProxy");
            return -1;
        }
        KvTaggedRef old = frame->frame_slots[i];
        uint8_t kind = kindsOf(kvFrameCode(frame))[i];
        // Null, error and tagged-integer references have no object behind them to compare or to
        // keep alive, so oldObj is null for them.
        KvObject *oldObj = (kvRefIsNull(old) || kvRefIsTaggedInt(old) || kvRefIsError(old)) ? nullptr : kvRefObject(old);
        if (oldObj != nullptr && (kind == KV_SLOT_FREE || (kind & KV_SLOT_CELL)) && KvCell_Check(oldObj)) {
            // The value goes into the cell and the slot keeps pointing to it, so closures that
            // share the cell see the change. Replacing the cell itself would cut them off.
            Kv_XSETREF(reinterpret_cast<KvCellObject *>(oldObj)->ob_ref, Kv_NewRef(value));
            return 0;
        }
        if (value == oldObj) return 0;
        if (oldObj != nullptr && !isImmortal(oldObj)) {
            // This comes before the slot is touched, so a failed allocation leaves the variable as
            // it was.
            if (keepOverwritten(f, oldObj) < 0) return -1;
        }
        // The new reference is in place before the old one is closed, so the slot does not hold a
        // closed reference while the release runs.
        frame->frame_slots[i] = _KvRef_FromObjNew(value);
        _KvRef_Close(old);
        return 0;
    }
    if (value != nullptr) {
        // The dict is made on the first write that needs it, so extra_locals stays null for most
        // readers to test cheaply.
        if (f->extra_locals == nullptr) {
            f->extra_locals = KvDict_New();
            if (f->extra_locals == nullptr) return -1;
        }
        return KvDict_SetItem(f->extra_locals, key, value);
    }
    if (f->extra_locals == nullptr) {
        _KvErr_SetKeyError(key);
        return -1;
    }
    return KvDict_DelItem(f->extra_locals, key);
}

enum class Pick { Keys, Values, Items };

/// The slot entries with values (first of duplicate names), then the extra names.
KvObject *collect(KvObject *self, Pick pick) {
    KvFrameObj *f = frameOf(self);
    KvEvalFrame *frame = f->frame_ptr;
    KvCodeObj *code = kvFrameCode(frame);
    Ref list{KvList_New(0)};
    Ref seen{KvSet_New(nullptr)};
    if (!list || !seen) return nullptr;
    for (int i = 0; i < code->co_slotcount; ++i) {
        KvObject *name = KvTuple_GET_ITEM(code->co_localsplusnames, i);
        Ref value{readSlot(frame, i)};
        // An unbound slot is skipped before its name enters seen, so a later slot with the same
        // name and a value can still be listed.
        if (!value) {
            if (KvErr_Occurred()) return nullptr;
            continue;
        }
        int dup = KvSet_Contains(seen.get(), name);
        if (dup < 0) return nullptr;
        if (dup) continue;
        if (KvSet_Add(seen.get(), name) < 0) return nullptr;
        Ref item;
        // The list takes its own reference on append, so item only has to live until the end of
        // this pass. The value can be moved out because it is not used again.
        if (pick == Pick::Keys) item = Ref::borrow(name);
        else if (pick == Pick::Values) item = std::move(value);
        else item = Ref(KvTuple_Pack(2, name, value.get()));
        if (!item || KvList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    if (KvObject *extra = f->extra_locals) {
        Kv_ssize_t pos = 0;
        KvObject *k, *v;
        while (KvDict_Next(extra, &pos, &k, &v)) {
            Ref item;
            if (pick == Pick::Keys) item = Ref::borrow(k);
            else if (pick == Pick::Values) item = Ref::borrow(v);
            else item = Ref(KvTuple_Pack(2, k, v));
            if (!item || KvList_Append(list.get(), item.get()) < 0) return nullptr;
        }
    }
    return list.release();
}

// The length is found by building the whole key list, so it takes time in proportion to the number
// of slots. Unbound locals do not count.
Kv_ssize_t proxyLength(KvObject *self) {
    Ref keys{collect(self, Pick::Keys)};
    return keys ? KvList_GET_SIZE(keys.get()) : -1;
}

int proxyContains(KvObject *self, KvObject *key) {
    // Read mode makes this agree with proxyGetItem: a local without a value is not contained, even
    // though its name is known to the code.
    int i = keyIndex(evalFrameOf(self), key, false, nullptr);
    if (i == kLookupError) return -1;
    if (i >= 0) return 1;
    KvObject *extra = frameOf(self)->extra_locals;
    return extra ? KvDict_Contains(extra, key) : 0;
}

KvObject *proxyIter(KvObject *self) {
    Ref keys{collect(self, Pick::Keys)};
    // The iterator runs over a finished list, so assigning through the proxy during a loop does
    // not disturb it.
    return keys ? KvObject_GetIter(keys.get()) : nullptr;
}

bool isProxy(KvObject *o) noexcept { return KV_TYPE(o) == &KvFrameLocalsProxy_Type; }

/// The key list of a mapping accepted by update/|: a dict's own, else keys() as a list.
KvObject *keysOf(KvObject *other) {
    // Only an exact dict is read directly; a dict subclass may override keys(), so it goes through
    // the mapping protocol.
    if (KvDict_CheckExact(other)) return KvDict_Keys(other);
    return KvMapping_Keys(other);
}

/// Merges other into target (a dict or a proxy) by item assignment. 0 or -1.
int mergeInto(KvObject *target, KvObject *other) {
    Ref keys{keysOf(other)};
    if (!keys) return -1;
    // A list of its own keeps the keys alive and fixed while the assignments below change target,
    // which may be the same mapping as other.
    Ref list{KvSequence_List(keys.get())};
    if (!list) return -1;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(list.get()); ++i) {
        KvObject *k = KvList_GET_ITEM(list.get(), i);
        Ref v{KvObject_GetItem(other, k)};
        // Item access works alike for dicts and proxies on both sides; with a proxy as target it
        // ends in proxySetItem. Entries stored before a failure stay in target.
        if (!v || KvObject_SetItem(target, k, v.get()) < 0) return -1;
    }
    return 0;
}

// A plain dict with the current contents, detached from the frame: writing to the copy does not
// change any local.
KvObject *copyToDict(KvObject *self) {
    Ref d{KvDict_New()};
    if (!d || mergeInto(d.get(), self) < 0) return nullptr;
    return d.release();
}

KvObject *proxyCopy(KvObject *self, KvObject *) { return copyToDict(self); }
KvObject *proxyKeys(KvObject *self, KvObject *) { return collect(self, Pick::Keys); }
KvObject *proxyValues(KvObject *self, KvObject *) { return collect(self, Pick::Values); }
KvObject *proxyItems(KvObject *self, KvObject *) { return collect(self, Pick::Items); }

KvObject *proxyReversed(KvObject *self, KvObject *) {
    Ref keys{collect(self, Pick::Keys)};
    if (!keys || KvList_Reverse(keys.get()) < 0) return nullptr;
    return keys.release();
}

KvObject *proxyContainsMethod(KvObject *self, KvObject *key) {
    int r = proxyContains(self, key);
    if (r < 0) return nullptr;
    return KvBool_FromLong(r);
}

KvObject *proxyGetItemMethod(KvObject *self, KvObject *key) { return proxyGetItem(self, key); }

KvObject *proxyUpdate(KvObject *self, KvObject *other) {
    if ((!KvDict_Check(other) && !isProxy(other)) || mergeInto(self, other) < 0) {
        KvErr_Clear();
        KvErr_SetString(KvExc_TypeError, "update() argument must be dict or another FrameLocalsProxy");
        return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *proxyGet(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        KvErr_SetString(KvExc_TypeError, "get expected 1 or 2 arguments");
        return nullptr;
    }
    KvObject *dflt = nargs == 2 ? args[1] : Kv_None;
    KvObject *v = proxyGetItem(self, args[0]);
    // Only a missing name leads to the default. Other failures, such as an unhashable key, keep
    // their exception and return null.
    if (v == nullptr && KvErr_ExceptionMatches(KvExc_KeyError)) {
        KvErr_Clear();
        return Kv_NewRef(dflt);
    }
    return v;
}

KvObject *proxySetDefault(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        KvErr_SetString(KvExc_TypeError, "setdefault expected 1 or 2 arguments");
        return nullptr;
    }
    KvObject *dflt = nargs == 2 ? args[1] : Kv_None;
    KvObject *v = proxyGetItem(self, args[0]);
    if (v == nullptr && KvErr_ExceptionMatches(KvExc_KeyError)) {
        KvErr_Clear();
        // For a visible but unbound local this binds the slot itself; a name without a slot goes
        // to extra_locals.
        if (proxySetItem(self, args[0], dflt) < 0) return nullptr;
        return Kv_NewRef(dflt);
    }
    return v;
}

KvObject *proxyPop(KvObject *self, KvObject *const *args, Kv_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        // One format covers both mistakes: no argument reads "pop expected at least 1 argument,
        // got 0", and three read "pop expected at most 2 arguments, got 3".
        bool few = nargs < 1;
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "pop", few ? "at least " : "at most ",
                     few ? Kv_ssize_t{1} : Kv_ssize_t{2}, few ? "" : "s", nargs);
        return nullptr;
    }
    KvObject *key = args[0];
    // Write mode finds a visible slot even when it is unbound, so popping such a local is refused
    // even if a default was given.
    int i = keyIndex(evalFrameOf(self), key, true, nullptr);
    if (i == kLookupError) return nullptr;
    if (i >= 0) {
        KvErr_SetString(KvExc_ValueError, "cannot remove local variables from FrameLocalsProxy");
        return nullptr;
    }
    if (KvObject *extra = frameOf(self)->extra_locals) {
        KvObject *found = nullptr;
        // Three results: negative for an error, zero for a missing key, positive when found holds
        // the removed value, whose reference passes to the caller.
        int r = KvDict_Pop(extra, key, &found);
        if (r < 0) return nullptr;
        if (r > 0) return found;
    }
    if (nargs == 2) return Kv_NewRef(args[1]);
    _KvErr_SetKeyError(key);
    return nullptr;
}

KvObject *proxyOr(KvObject *left, KvObject *right) {
    // Only the right operand decides: with the proxy on the right, any mapping on the left is
    // merged first, and a left operand that is no mapping fails with the merge's own error.
    if (!KvDict_Check(right) && !isProxy(right)) Kv_RETURN_NOTIMPLEMENTED;
    Ref d{KvDict_New()};
    // The right side is merged last, so it wins for shared names: x=1 on the left and x=2 on the
    // right give x=2. The result is a plain dict and neither operand changes.
    if (!d || mergeInto(d.get(), left) < 0 || mergeInto(d.get(), right) < 0) return nullptr;
    return d.release();
}

KvObject *proxyInplaceOr(KvObject *self, KvObject *other) {
    if (!KvDict_Check(other) && !isProxy(other)) Kv_RETURN_NOTIMPLEMENTED;
    // Unlike proxyOr this writes through to the frame, so the locals themselves change.
    if (mergeInto(self, other) < 0) return nullptr;
    return Kv_NewRef(self);
}

KvObject *proxyRichCompare(KvObject *self, KvObject *other, int op) {
    if (isProxy(other)) {
        // Two proxies are equal when they wrap the same frame object; their contents are not
        // compared. Against a dict the contents count, through a copy.
        bool same = asProxy(self)->frame == asProxy(other)->frame;
        if (op == KvCmp_EQUAL) return KvBool_FromLong(same);
        if (op == KvCmp_NOT_EQUAL) return KvBool_FromLong(!same);
        Kv_RETURN_NOTIMPLEMENTED;
    }
    if (KvDict_Check(other)) {
        Ref d{copyToDict(self)};
        if (!d) return nullptr;
        return KvObject_RichCompare(d.get(), other, op);
    }
    Kv_RETURN_NOTIMPLEMENTED;
}

KvObject *proxyRepr(KvObject *self) {
    int r = Kv_ReprEnter(self);
    // A positive result means this proxy is already being printed further up, as when a local
    // refers to the proxy itself; the short form ends the recursion.
    if (r != 0) return r > 0 ? KvUnicode_FromString("{...}") : nullptr;
    Ref d{copyToDict(self)};
    KvObject *text = d ? KvObject_Repr(d.get()) : nullptr;
    // Runs on the failure path too; otherwise the proxy would stay marked and later print as
    // "{...}".
    Kv_ReprLeave(self);
    return text;
}

KvObject *proxyNew(KvTypeObject *type, KvObject *args, KvObject *kwds) {
    // A keyword, even the frame given by name, is refused before the arguments are counted.
    if (kwds != nullptr && KvDict_Size(kwds) != 0) {
        KvErr_SetString(KvExc_TypeError, "FrameLocalsProxy takes no keyword arguments");
        return nullptr;
    }
    if (KvTuple_GET_SIZE(args) != 1) {
        KvErr_Format(KvExc_TypeError, "FrameLocalsProxy expected 1 argument, got %zd", KvTuple_GET_SIZE(args));
        return nullptr;
    }
    KvObject *frame = KvTuple_GET_ITEM(args, 0);
    if (!KvFrame_Check(frame)) {
        KvErr_Format(KvExc_TypeError, "expect frame, not %T", frame);
        return nullptr;
    }
    KvObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    asProxy(self)->frame = Kv_NewRef(frame);
    return self;
}

void proxyDealloc(KvObject *self) {
    // Untracking comes first, because releasing the frame can run arbitrary code and the collector
    // must not visit a half-dismantled proxy.
    KvObject_GC_UnTrack(self);
    Kv_CLEAR(asProxy(self)->frame);
    KV_TYPE(self)->tp_free(self);
}

int proxyTraverse(KvObject *self, KvVisitFn visit, void *arg) {
    Kv_VISIT(asProxy(self)->frame);
    return 0;
}

int proxyClear(KvObject *self) {
    Kv_CLEAR(asProxy(self)->frame);
    return 0;
}

KvMappingSuite proxyAsMapping = {
    .mp_length = proxyLength,
    .mp_subscript = proxyGetItem,
    .mp_ass_subscript = proxySetItem,
};

KvSequenceSuite proxyAsSequence = {
    .sq_contains = proxyContains,
};

KvNumberSuite proxyAsNumber = {
    .nb_or = proxyOr,
    .nb_inplace_or = proxyInplaceOr,
};

KvMethodEntry proxyMethods[] = {
    {"__contains__", KV_CFUNC(proxyContainsMethod), METH_ONEARG | METH_REPLACE, nullptr},
    {"__getitem__", KV_CFUNC(proxyGetItemMethod), METH_ONEARG | METH_REPLACE, nullptr},
    {"update", KV_CFUNC(proxyUpdate), METH_ONEARG, nullptr},
    {"__reversed__", KV_CFUNC(proxyReversed), METH_ZEROARGS, nullptr},
    {"copy", KV_CFUNC(proxyCopy), METH_ZEROARGS, nullptr},
    {"keys", KV_CFUNC(proxyKeys), METH_ZEROARGS, nullptr},
    {"values", KV_CFUNC(proxyValues), METH_ZEROARGS, nullptr},
    {"items", KV_CFUNC(proxyItems), METH_ZEROARGS, nullptr},
    {"get", KV_CFUNC(proxyGet), METH_VECTOR, nullptr},
    {"pop", KV_CFUNC(proxyPop), METH_VECTOR, nullptr},
    {"setdefault", KV_CFUNC(proxySetDefault), METH_VECTOR, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

/// Optimised code, or a hidden slot that currently holds a value, needs the proxy.
bool needsProxy(KvEvalFrame *frame) {
    KvCodeObj *code = kvFrameCode(frame);
    if (code->co_flags & KV_CO_OPTIMIZED) return true;
    const uint8_t *kinds = kindsOf(code);
    for (int i = 0; i < code->co_slotcount; ++i) {
        if (!(kinds[i] & KV_SLOT_HIDDEN)) continue;
        KvObject *v = readSlot(frame, i);
        if (v != nullptr) {
            Kv_DECREF(v);
            return true;
        }
        // readSlot may have failed to box an integer; the exception is dropped because this
        // function can only answer yes or no.
        KvErr_Clear();
    }
    return false;
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" {

// The flags do not include the one that permits subclassing, so the exact type test in isProxy
// covers every proxy.
KvTypeObject KvFrameLocalsProxy_Type = {
    .ob_base = KvVarObject_HEAD_INIT(&KvType_Type, 0),
    .tp_name = "FrameLocalsProxy",
    .tp_basicsize = sizeof(kv::ProxyObject),
    .tp_itemsize = 0,
    .tp_dealloc = kv::proxyDealloc,
    .tp_repr = kv::proxyRepr,
    .tp_as_num = &kv::proxyAsNumber,
    .tp_as_seq = &kv::proxyAsSequence,
    .tp_as_map = &kv::proxyAsMapping,
    .tp_getattro = KvObject_GenericGetAttr,
    .tp_setattro = KvObject_GenericSetAttr,
    .tp_flags = Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_MAPPING,
    .tp_doc = "FrameLocalsProxy($frame)\n--\n\nCreate a write-through view of the locals dictionary for a frame.\n\n"
              "  frame\n    the frame object to wrap.",
    .tp_traverse = kv::proxyTraverse,
    .tp_clear = kv::proxyClear,
    .tp_richcompare = kv::proxyRichCompare,
    .tp_iter = kv::proxyIter,
    .tp_methods = kv::proxyMethods,
    .tp_alloc = KvType_GenericAlloc,
    .tp_new = kv::proxyNew,
    .tp_free = KvObject_GC_Del,
};

KvObject *_KvFrame_NewLocalsProxy(KvObject *frame) noexcept {
    Ref args{KvTuple_Pack(1, frame)};
    if (!args) return nullptr;
    // Going through proxyNew applies the same frame check as a call from user code. The argument
    // tuple is released on return; the proxy holds its own reference to the frame.
    return kv::proxyNew(&KvFrameLocalsProxy_Type, args.get(), nullptr);
}

// Returns a new reference. The proxy case makes a new proxy on each call, all of them showing the
// same frame object; the other case hands out one dict.
KvObject *_KvFrame_LocalsForFrame(KvEvalFrame *frame) noexcept {
    if (kv::needsProxy(frame)) {
        KvObject *fo = _KvFrame_EnsureFrameObject(frame);
        if (fo == nullptr) return nullptr;
        return _KvFrame_NewLocalsProxy(fo);
    }
    if (frame->frame_locals == nullptr) {
        // Created once and kept in the frame, so repeated calls return the same dict and names
        // stored in it persist.
        frame->frame_locals = KvDict_New();
        if (frame->frame_locals == nullptr) return nullptr;
    }
    return Kv_NewRef(frame->frame_locals);
}

}  // extern "C"
