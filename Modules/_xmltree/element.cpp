// Modules/_xmltree/element.cpp: the Element object: a tag, an attribute mapping, text before the
// first child, text after the element, and an ordered array of children. The body (mapping and
// children) is made only when first needed, and the first four children need no separate array.
// Releasing a tree never recurses natively: the children of a dying element are handed to a
// per-thread queue that the outermost release drains, so any depth of nesting can be freed.

#include "xmltree_internal.h"
#include "internal/call.h"
#include "internal/dict.h"
#include "internal/gil.h"

#include <string.h>
#include <stdlib.h>

namespace kv::xmltree {

// Subclasses of either type pass as well. A mapping let through here need not be a dict, so
// elementGet looks keys up through mappingGet instead of calling the dict functions directly.
bool isDictOrFrozen(KvObject *op) noexcept {
    return KvDict_Check(op) || KvType_IsSubtype(KV_TYPE(op), &KvFrozenDict_Type);
}

namespace {

// Keeps the byte size of a child array within a signed 64-bit value: with 8-byte pointers, (2^60 -
// 1) * 8 is 2^63 - 8, so the multiplication in reserveChildren cannot overflow.
constexpr int64_t kMaxChildren = (int64_t{1} << 60) - 1;

// --- releasing without native recursion ---

// A plain growable array: this code runs without C++ exceptions.
struct ReleaseQueue {
    // The array comes from realloc and goes back through free, not through KvMem_Free. Each of the
    // first `used` entries is an owned reference, given up when the drain loop pops it.
    KvObject **items = nullptr;
    size_t used = 0;
    size_t capacity = 0;
};
// Queue and flag are both per thread, so a release on one thread neither fills nor drains the
// queue of another.
thread_local ReleaseQueue pendingRelease;
// True from the start of the outermost `releasing` call until its queue is empty and reset. Nested
// calls read it to learn that a caller above them will do the draining.
thread_local bool draining = false;

/// Drops one reference; while a release is running the object waits in the queue instead.
void deferRelease(KvObject *op) noexcept {
    // Null is accepted, so callers need not test a slot or field before passing it.
    if (!op) return;
    // Only the last reference is worth queuing: with a higher count the decrement below just
    // lowers the count and frees nothing. Outside a drain nobody would empty the queue, so the
    // object is released directly.
    if (draining && Kv_REFCNT(op) == 1) {
        ReleaseQueue &q = pendingRelease;
        if (q.used == q.capacity) {
            // The capacity runs 64, 128, 256 and so on, so a wide tree costs few reallocations.
            size_t capacity = q.capacity ? q.capacity * 2 : 64;
            // A failed realloc leaves the old block valid, so `q.items` is overwritten only on
            // success and the entries already queued are kept.
            auto *grown = static_cast<KvObject **>(realloc(q.items, capacity * sizeof(KvObject *)));
            if (grown) {
                q.items = grown;
                q.capacity = capacity;
            }
        }
        // Without room to queue it, it is released here, one level deeper.
        if (q.used < q.capacity) {
            // The caller's reference moves into the queue: the count stays at 1 and the object
            // stays alive until the drain loop reaches it.
            q.items[q.used++] = op;
            return;
        }
    }
    Kv_DECREF(op);
}

/// Frees a body: its mapping, its children (queued) and its array.
void releaseBody(ElementBody *body) noexcept {
    // An element with neither attributes nor children normally has no body, so null is an ordinary
    // input here.
    if (!body) return;
    // The mapping's pointer is saved because the body's memory is freed first. Dropping the
    // mapping comes last, as its values may run code of their own when they die.
    KvObject *attrib = body->attrib;
    for (int64_t i = 0; i < body->child_count; ++i) deferRelease(body->children[i]);
    // The inline slots are part of the body's own block; only a separately allocated array may be
    // passed to KvMem_Free.
    if (body->children != body->inline_slots) KvMem_Free(body->children);
    KvMem_Free(body);
    Kv_XDECREF(attrib);
}

/// Runs `release` as the outermost step of a release, then empties the queue it filled.
template <class F>
void releasing(F release) noexcept {
    // A nested call does its own step and returns, leaving the children it queued to the outermost
    // loop. For a chain of 100000 nested elements each deallocation queues one child and returns
    // before that child is freed, so the native stack stays flat.
    if (draining) {
        release();
        return;
    }
    // Set before `release` runs; otherwise the children of the very first element would be
    // released recursively instead of being queued.
    draining = true;
    release();
    while (pendingRelease.used > 0) Kv_DECREF(pendingRelease.items[--pendingRelease.used]);
    // Nothing stays behind for a thread that may end before the next release.
    free(pendingRelease.items);
    // The fields must be cleared before the flag falls: the next outermost release starts from a
    // null array with capacity 0, not from the block just freed.
    pendingRelease = ReleaseQueue{};
    draining = false;
}

// Idempotent: an existing body is returned as it is and `attrib` is then ignored. Only a new body
// takes a reference to `attrib`, which may be null. Returns null with the memory error set if the
// allocation fails.
ElementBody *createBody(ElementObject *self, KvObject *attrib) noexcept {
    if (self->body) return self->body;
    auto *body = static_cast<ElementBody *>(KvMem_Malloc(sizeof(ElementBody)));
    if (!body) {
        KvErr_NoMemory();
        return nullptr;
    }
    body->attrib = Kv_XNewRef(attrib);
    body->child_count = 0;
    body->capacity = kInlineChildren;
    // `children` pointing at the inline slots is how releaseBody, reserveChildren and
    // elementSizeof recognise that there is no separate array.
    body->children = body->inline_slots;
    // Attached only once every field is set, so the element never shows a half-built body.
    self->body = body;
    return body;
}

/// The attribute mapping, made (empty) when missing. Borrowed, or null with the error set.
KvObject *ensureAttrib(ElementObject *self) noexcept {
    if (!createBody(self, nullptr)) return nullptr;
    // If the dict cannot be made, the body stays behind with a null mapping. That is a valid
    // state, which the readers of `attrib` test for.
    if (!self->body->attrib && !(self->body->attrib = KvDict_New())) return nullptr;
    return self->body->attrib;
}

// Returns null in every case, so a function that returns an object can write `return
// badElement(x)`. Functions that return int ignore the result and return -1 themselves.
KvObject *badElement(KvObject *op) noexcept {
    KvErr_Format(KvExc_TypeError, "expected an Element, not \"%.200s\"", KV_TYPE(op)->tp_name);
    return nullptr;
}

TreeModuleState *stateOf(KvObject *op) noexcept { return stateOfType(KV_TYPE(op)); }

/// A plain-dict copy of `attrib` updated with `kwds` (may be null).
KvObject *copyAttrib(KvObject *attrib, KvObject *kwds) noexcept {
    // The result is a new dict even when a frozen mapping was given, so the element can change its
    // attributes without touching the caller's object.
    Ref copy{_KvDict_CopyAsDict(attrib)};
    if (!copy) return nullptr;
    // Keywords are applied last and win: {"x": "1"} updated with x="2" gives {"x": "2"}.
    if (kwds && KvDict_Update(copy.get(), kwds) < 0) return nullptr;
    return copy.release();
}

/// The mapping made from keyword arguments: their "attrib" entry (copied) updated with the rest.
KvObject *attribFromKeywords(KvObject *kwds) noexcept {
    KvObject *given = nullptr;
    // The entry is removed from `kwds` itself, so the caller must pass a dict that may be
    // modified. If it stayed there, the update below would store the whole mapping as an attribute
    // called "attrib".
    if (KvDict_PopString(kwds, "attrib", &given) < 0) return nullptr;
    Ref attrib;
    if (given) {
        // The popped value is an owned reference; this guard drops it on the error path as well as
        // after the copy.
        Ref hold{given};
        if (!isDictOrFrozen(given)) {
            KvErr_Format(KvExc_TypeError, "attrib must be dict or frozendict, not %T", given);
            return nullptr;
        }
        attrib.reset(_KvDict_CopyAsDict(given));
    } else {
        attrib.reset(KvDict_New());
    }
    // The remaining keywords override the copied entries: attrib={"x": "1", "y": "2"} with x="3"
    // gives {"x": "3", "y": "2"}.
    if (!attrib || KvDict_Update(attrib.get(), kwds) < 0) return nullptr;
    return attrib.release();
}

/// An item of a mapping that may not be a dict. 1 found, 0 missing, -1 error.
int mappingGet(KvObject *mapping, KvObject *key, KvObject **out) noexcept {
    // On a result of 1 `out` holds a new reference, which elementGet passes straight to its
    // caller.
    if (KvDict_Check(mapping)) return KvDict_GetItemRef(mapping, key, out);
    return KvMapping_GetOptionalItem(mapping, key, out);
}

// --- creation ---

KvObject *elementNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    // The arguments are left to elementInit. Until that runs, the element is already usable, with
    // None in its three fields and no body.
    ElementObject *self = asElement(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->tag = Kv_NewRef(Kv_None);
    self->text = Kv_NewRef(Kv_None);
    self->tail = Kv_NewRef(Kv_None);
    self->body = nullptr;
    self->weakreflist = nullptr;
    return reinterpret_cast<KvObject *>(self);
}

// Takes over the reference to `value`, which may already carry the pending-join mark. The old
// pointer has its mark removed before the decrement, and the new one is stored first, because
// releasing the old object can run code that reads this element.
void replaceField(KvObject **field, KvObject *value) noexcept {
    KvObject *old = untagged(*field);
    *field = value;
    Kv_XDECREF(old);
}

// Arguments are checked and the new mapping is built before the element is touched, so a failure
// up to that point leaves it as it was. With a second positional argument, a keyword named
// "attrib" is an ordinary attribute, since attribFromKeywords is not used then.
int elementInit(KvObject *op, KvObject *args, KvObject *kwds) noexcept {
    ElementObject *self = asElement(op);
    KvObject *tag = nullptr, *attribArg = nullptr;
    if (!KvArg_ParseTuple(args, "O|O:Element", &tag, &attribArg)) return -1;
    Ref attrib;
    if (attribArg) {
        if (!isDictOrFrozen(attribArg)) {
            KvErr_Format(KvExc_TypeError, "Element() argument 2 must be dict or frozendict, not %T", attribArg);
            return -1;
        }
        attrib.reset(copyAttrib(attribArg, kwds));
    } else if (kwds) {
        attrib.reset(attribFromKeywords(kwds));
    } else {
        attrib.reset(KvDict_New());
    }
    if (!attrib) return -1;
    // A second initialisation starts from an empty element.
    ElementBody *old = self->body;
    // Detached before it is released, so code run by dying children or attributes finds an element
    // without a body instead of one being freed.
    self->body = nullptr;
    releasing([&] { releaseBody(old); });
    // An empty mapping is not stored and costs no body; ensureAttrib makes one if somebody asks
    // for it.
    if (KvDict_GET_SIZE(attrib.get()) != 0 && !createBody(self, attrib.get())) return -1;
    replaceField(&self->tag, Kv_NewRef(tag));
    replaceField(&self->text, Kv_NewRef(Kv_None));
    replaceField(&self->tail, Kv_NewRef(Kv_None));
    return 0;
}

// --- properties ---

int refuseDelete(KvObject *value) noexcept {
    // A setter receives a null value when the attribute is being deleted, which none of the four
    // properties allows.
    if (value) return 0;
    KvErr_SetString(KvExc_AttributeError, "can't delete element attribute");
    return -1;
}

// The tag is null after elementClearSlot has run, and is then reported as None.
KvObject *getTag(KvObject *op, void *) noexcept {
    KvObject *tag = asElement(op)->tag;
    return Kv_NewRef(tag ? tag : Kv_None);
}
// The tag field holds a bare pointer without a join mark, so it is swapped here without
// `untagged`. The old tag is released only after the new one is in place.
int setTag(KvObject *op, KvObject *value, void *) noexcept {
    if (refuseDelete(value) < 0) return -1;
    KvObject *old = asElement(op)->tag;
    asElement(op)->tag = Kv_NewRef(value);
    Kv_XDECREF(old);
    return 0;
}
// Reading can write: pieces still waiting to be joined are joined and stored back, which is why
// the address of the field is passed.
KvObject *getText(KvObject *op, void *) noexcept { return elementTextValue(&asElement(op)->text); }
int setText(KvObject *op, KvObject *value, void *) noexcept {
    if (refuseDelete(value) < 0) return -1;
    // Stored without the join mark, so a list assigned through the property is handed back as that
    // list. This differs from elementSetstate, which marks an exact list for joining.
    replaceField(&asElement(op)->text, Kv_NewRef(value));
    return 0;
}
KvObject *getTail(KvObject *op, void *) noexcept { return elementTextValue(&asElement(op)->tail); }
int setTail(KvObject *op, KvObject *value, void *) noexcept {
    if (refuseDelete(value) < 0) return -1;
    replaceField(&asElement(op)->tail, Kv_NewRef(value));
    return 0;
}
// Reading the property creates the body and an empty dict when they are missing. The caller
// receives the element's own mapping, so changes made to it are seen by later lookups.
KvObject *getAttrib(KvObject *op, void *) noexcept { return Kv_XNewRef(ensureAttrib(asElement(op))); }
int setAttrib(KvObject *op, KvObject *value, void *) noexcept {
    if (refuseDelete(value) < 0) return -1;
    if (!isDictOrFrozen(value)) {
        KvErr_Format(KvExc_TypeError, "attrib must be dict or frozendict, not %T", value);
        return -1;
    }
    ElementObject *self = asElement(op);
    if (!createBody(self, nullptr)) return -1;
    KvObject *old = self->body->attrib;
    // The given object itself is stored, not a copy as in elementInit, so the caller and the
    // element share it from here on.
    self->body->attrib = Kv_NewRef(value);
    Kv_XDECREF(old);
    return 0;
}

// --- methods ---

KvObject *elementClear(KvObject *op, KvObject *) noexcept {
    // The tag survives a clear. Attributes and children go together, as both live in the body;
    // text and tail go back to None.
    ElementObject *self = asElement(op);
    ElementBody *body = self->body;
    self->body = nullptr;
    releasing([&] { releaseBody(body); });
    replaceField(&self->text, Kv_NewRef(Kv_None));
    replaceField(&self->tail, Kv_NewRef(Kv_None));
    Kv_RETURN_NONE;
}

const char *const kGetKeywords[] = {"key", "default", nullptr};
_KvArg_Parser getParser = {nullptr, kGetKeywords, "get", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *elementGet(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *buf[2] = {};
    KvObject *const *argv = _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, &getParser, 1, 2, 0, 0, buf);
    if (!argv) return nullptr;
    // Without keywords the call may return `args` itself, where only `nargs` entries may be read.
    // In `buf` both entries exist, and a missing default is null. So get("k") reads one entry and
    // falls back to None.
    Kv_ssize_t have = argv == args ? nargs : 2;
    KvObject *key = argv[0];
    KvObject *dflt = have > 1 && argv[1] ? argv[1] : Kv_None;
    ElementObject *self = asElement(op);
    if (self->body && self->body->attrib) {
        // Hashing or comparing the key can run code that replaces the element's mapping, so it is
        // kept alive during the lookup.
        Ref mapping = Ref::borrow(self->body->attrib);
        KvObject *value = nullptr;
        int r = mappingGet(mapping.get(), key, &value);
        if (r < 0) return nullptr;
        if (r > 0) return value;
    }
    return Kv_NewRef(dflt);
}

KvObject *elementSet(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("set", nargs, 2, 2)) return nullptr;
    KvObject *attrib = ensureAttrib(asElement(op));
    if (!attrib) return nullptr;
    // ensureAttrib returns a borrowed pointer, and storing the item can run code that gives the
    // element another mapping; this reference keeps the old one alive until the call is done.
    Ref hold = Ref::borrow(attrib);
    if (KvObject_SetItem(attrib, args[0], args[1]) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *elementKeys(KvObject *op, KvObject *) noexcept {
    ElementObject *self = asElement(op);
    // Unlike the `attrib` property, this does not create a mapping just to report that it is
    // empty.
    if (!self->body || !self->body->attrib) return KvList_New(0);
    return KvMapping_Keys(self->body->attrib);
}

KvObject *elementItems(KvObject *op, KvObject *) noexcept {
    ElementObject *self = asElement(op);
    // As in elementKeys, an element without attributes answers with an empty list and gains no
    // body.
    if (!self->body || !self->body->attrib) return KvList_New(0);
    return KvMapping_Items(self->body->attrib);
}

KvObject *elementAppend(KvObject *op, KvObject *child) noexcept {
    TreeModuleState *st = stateOf(op);
    // Checked here so that the error names the method and its argument; appendChild repeats the
    // check with its general message.
    if (!isElement(st, child)) {
        _KvArg_BadArgument("append", "argument 1", st->element_type->tp_name, child);
        return nullptr;
    }
    if (appendChild(st, asElement(op), child) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *elementExtend(KvObject *op, KvObject *elements) noexcept {
    TreeModuleState *st = stateOf(op);
    // The iterable is read in full before the first child is added, so an error raised while
    // iterating leaves the children unchanged.
    Ref seq{KvSequence_Fast(elements, "'elements' must be an iterable")};
    if (!seq) return nullptr;
    Kv_ssize_t n = KvSequence_Fast_GET_SIZE(seq.get());
    for (Kv_ssize_t i = 0; i < n; ++i) {
        KvObject *item = fastItem(seq.get(), i);
        // Items before the bad one stay appended: extending with [a, b, 5] adds a and b and then
        // raises TypeError.
        if (!isElement(st, item)) return badElement(item);
        Ref hold = Ref::borrow(item);
        if (appendChild(st, asElement(op), item) < 0) return nullptr;
    }
    Kv_RETURN_NONE;
}

KvObject *elementInsert(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("insert", nargs, 2, 2)) return nullptr;
    Kv_ssize_t index;
    {
        // The conversion can run Kavrel code that changes this element, so it comes before the
        // body and the child count are read.
        Ref i{_KvNumber_Index(args[0])};
        if (!i) return nullptr;
        index = KvLong_AsSsize_t(i.get());
        // -1 is also a valid index, so only a pending error tells a failed conversion apart.
        if (index == -1 && KvErr_Occurred()) return nullptr;
    }
    TreeModuleState *st = stateOf(op);
    KvObject *child = args[1];
    if (!isElement(st, child)) {
        _KvArg_BadArgument("insert", "argument 2", st->element_type->tp_name, child);
        return nullptr;
    }
    ElementObject *self = asElement(op);
    // Reserving can create the body and move the child array, so `body` and `count` are read
    // afterwards.
    if (reserveChildren(self, 1) < 0) return nullptr;
    ElementBody *body = self->body;
    int64_t count = body->child_count;
    // Out-of-range positions are clamped, not refused. With 3 children, -1 becomes 2 and inserts
    // before the last, -10 becomes -7 and then 0, and 9 becomes 3, which appends.
    if (index < 0) {
        index += count;
        if (index < 0) index = 0;
    }
    if (index > count) index = count;
    // Opens a gap of one slot; with `index` equal to `count` it moves nothing. The regions
    // overlap, hence memmove.
    memmove(body->children + index + 1, body->children + index, sizeof(KvObject *) * (count - index));
    body->children[index] = Kv_NewRef(child);
    body->child_count = count + 1;
    Kv_RETURN_NONE;
}

KvObject *elementRemove(KvObject *op, KvObject *child) noexcept {
    TreeModuleState *st = stateOf(op);
    if (!isElement(st, child)) {
        _KvArg_BadArgument("remove", "argument", st->element_type->tp_name, child);
        return nullptr;
    }
    ElementObject *self = asElement(op);
    int64_t found = -1;
    // Body and count are read again in each round, because the comparison below can run code that
    // clears or shortens the children.
    for (int64_t i = 0; self->body && i < self->body->child_count; ++i) {
        KvObject *c = self->body->children[i];
        // Identity is tested before equality, so a child that is the very object asked for is
        // found without running a comparison.
        if (c == child) {
            found = i;
            break;
        }
        // The comparison could remove this child from the element, so it is held until the
        // comparison has returned.
        Ref hold = Ref::borrow(c);
        int eq = KvObject_RichCompareBool(c, child, KvCmp_EQUAL);
        if (eq < 0) return nullptr;
        if (eq > 0) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        KvErr_Format(KvExc_ValueError, "%R not in %R", child, op);
        return nullptr;
    }
    // A comparison may have changed the children: remove only what is still there.
    if (!self->body || found >= self->body->child_count) Kv_RETURN_NONE;
    ElementBody *body = self->body;
    KvObject *removed = body->children[found];
    // Closes the gap: with children a, b, c and `found` 1, one pointer moves (3 - 1 - 1) and a, c
    // remain.
    memmove(body->children + found, body->children + found + 1, sizeof(KvObject *) * (body->child_count - found - 1));
    body->child_count -= 1;
    // The slot's reference is given up only after the array is consistent again. If it was the
    // last one, the child and its subtree are freed through the queue.
    releasing([&] { deferRelease(removed); });
    Kv_RETURN_NONE;
}

KvObject *elementMakeelement(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("makeelement", nargs, 2, 2)) return nullptr;
    if (!KvDict_Check(args[1])) {
        _KvArg_BadArgument("makeelement", "argument 2", "dict", args[1]);
        return nullptr;
    }
    // The new element gets its own copy, so later changes to the caller's dict do not reach it.
    // `op` only supplies the module state and is not changed.
    Ref attrib{KvDict_Copy(args[1])};
    if (!attrib) return nullptr;
    return newElement(stateOf(op), args[0], attrib.get());
}

KvObject *elementCopy(KvObject *op, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // Keywords are arguments too: both are refused with the one message.
    if (nargs != 0 || (kwnames != nullptr && KvTuple_GET_SIZE(kwnames) != 0)) {
        KvErr_SetString(KvExc_TypeError, "__copy__() takes no arguments");
        return nullptr;
    }
    ElementObject *self = asElement(op);
    TreeModuleState *st = stateOf(op);
    // A shallow copy: a mapping that newElement stores is shared with the original, so setting an
    // attribute on one shows in the other. An empty plain dict is not stored, so it is not shared.
    Ref copy{newElement(st, self->tag ? self->tag : Kv_None, self->body ? self->body->attrib : nullptr)};
    if (!copy) return nullptr;
    ElementObject *c = asElement(copy.get());
    // Text not yet joined is copied as its list together with the mark, so each element joins it
    // for itself when first read.
    replaceField(&c->text, tagged(Kv_NewRef(fieldObject(self->text)), joinPending(self->text)));
    replaceField(&c->tail, tagged(Kv_NewRef(fieldObject(self->tail)), joinPending(self->tail)));
    if (self->body) {
        int64_t n = self->body->child_count;
        if (reserveChildren(c, n) < 0) return nullptr;
        // Room was reserved first and nothing in this loop can fail, so raising the count once
        // after all slots are filled is enough.
        for (int64_t i = 0; i < n; ++i) c->body->children[i] = Kv_NewRef(self->body->children[i]);
        c->body->child_count = n;
    }
    return copy.release();
}

// Declared ahead because deepCopyValue and deepCopyElement call each other, one round for each
// level of the tree.
KvObject *deepCopyElement(TreeModuleState *st, ElementObject *self, KvObject *memo) noexcept;

/// A deep copy of one value of an element. New reference or null. May run Kavrel code.
KvObject *deepCopyValue(TreeModuleState *st, KvObject *value, KvObject *memo) noexcept {
    if (value == Kv_None || KvUnicode_CheckExact(value)) return Kv_NewRef(value);
    // A count of 1 means nobody but the element refers to the value, so it cannot turn up a second
    // time in the copied tree and the memo need not be consulted.
    if (Kv_REFCNT(value) == 1) {
        if (KvDict_CheckExact(value)) {
            bool plain = true;
            Kv_ssize_t pos = 0;
            KvObject *k, *v;
            while (KvDict_Next(value, &pos, &k, &v)) {
                // Exact strings are shared, so a dict made only of them needs just a shallow copy.
                // One other key or value sends the whole dict to the general helper.
                if (!KvUnicode_CheckExact(k) || !KvUnicode_CheckExact(v)) {
                    plain = false;
                    break;
                }
            }
            if (plain) return KvDict_Copy(value);
        } else if (KV_TYPE(value) == st->element_type) {
            // The parent holds the only reference, and copying the contents can run code that
            // drops it from the parent; this keeps the element alive meanwhile.
            Ref hold = Ref::borrow(value);
            return deepCopyElement(st, asElement(value), memo);
        }
    }
    if (!st->deepcopy_func) {
        KvErr_SetString(KvExc_RuntimeError, "deepcopy helper not found");
        return nullptr;
    }
    Ref hold = Ref::borrow(value);
    return KvObject_CallFunctionObjArgs(st->deepcopy_func, value, memo, nullptr);
}

KvObject *deepCopyElement(TreeModuleState *st, ElementObject *self, KvObject *memo) noexcept {
    // Copying recurses natively, unlike releasing, so very deep trees must end in an error here
    // before the stack runs out.
    if (kv::stackGuard(_KvThreadState_GetCurrent(), " in Element.__deepcopy__") < 0) return nullptr;
    Ref tag{deepCopyValue(st, self->tag ? self->tag : Kv_None, memo)};
    if (!tag) return nullptr;
    Ref attrib;
    if (self->body && self->body->attrib) {
        attrib.reset(deepCopyValue(st, self->body->attrib, memo));
        if (!attrib) return nullptr;
    }
    Ref copy{newElement(st, tag.get(), attrib.get())};
    if (!copy) return nullptr;
    ElementObject *c = asElement(copy.get());
    KvObject *text = deepCopyValue(st, fieldObject(self->text), memo);
    if (!text) return nullptr;
    // The copied value keeps the original's join mark, so a pending list is copied as a list and
    // joined only on reading.
    replaceField(&c->text, tagged(text, joinPending(self->text)));
    KvObject *tail = deepCopyValue(st, fieldObject(self->tail), memo);
    if (!tail) return nullptr;
    replaceField(&c->tail, tagged(tail, joinPending(self->tail)));
    if (self->body) {
        int64_t reserved = self->body->child_count;
        if (reserveChildren(c, reserved) < 0) return nullptr;
        // Copying a child can run code that changes the original, so its body and count are read
        // again for each child. A list that shrinks ends the loop early.
        for (int64_t i = 0; self->body && i < self->body->child_count; ++i) {
            KvObject *child = deepCopyValue(st, self->body->children[i], memo);
            if (!child) return nullptr;
            // The general helper may return any object, whereas the child array holds elements
            // only.
            if (!isElement(st, child)) {
                badElement(child);
                Kv_DECREF(child);
                return nullptr;
            }
            // The original may have grown during the copy. With 3 slots reserved and 8 children
            // now present after the first copy, room for 8 is requested before slot 0 is written.
            if (self->body && self->body->child_count > reserved) {
                if (reserveChildren(c, self->body->child_count - c->body->child_count) < 0) {
                    Kv_DECREF(child);
                    return nullptr;
                }
                reserved = self->body->child_count;
            }
            // The slot takes over the new reference, and the count follows at once, so an error in
            // a later round releases exactly the children stored so far.
            c->body->children[i] = child;
            c->body->child_count = i + 1;
        }
    }
    // The memo is keyed by the original's address as an integer, and its entry is written once the
    // copy is complete.
    Ref id{KvLong_FromVoidPtr(self)};
    if (!id || KvDict_SetItem(memo, id.get(), copy.get()) < 0) return nullptr;
    return copy.release();
}

KvObject *elementDeepcopy(KvObject *op, KvObject *memo) noexcept {
    if (!KvDict_Check(memo)) {
        _KvArg_BadArgument("__deepcopy__", "argument", "dict", memo);
        return nullptr;
    }
    TreeModuleState *st = static_cast<TreeModuleState *>(KvModule_GetState(KvType_GetModuleByDef(KV_TYPE(op), &moduleDef)));
    if (!st) return nullptr;
    return deepCopyElement(st, asElement(op), memo);
}

KvObject *elementSizeof(KvObject *op, KvObject *) noexcept {
    ElementObject *self = asElement(op);
    Kv_ssize_t size = KV_TYPE(op)->tp_basicsize;
    if (self->body) {
        size += static_cast<Kv_ssize_t>(sizeof(ElementBody));
        // The inline slots are already counted in the body's size. A separate array counts with
        // its full capacity, including unused slots.
        if (self->body->children != self->body->inline_slots)
            size += static_cast<Kv_ssize_t>(sizeof(KvObject *) * self->body->capacity);
    }
    return KvLong_FromSsize_t(size);
}

KvObject *elementGetstate(KvObject *op, KvObject *) noexcept {
    ElementObject *self = asElement(op);
    int64_t n = self->body ? self->body->child_count : 0;
    Ref children{KvList_New(n)};
    if (!children) return nullptr;
    for (int64_t i = 0; i < n; ++i) KvList_SET_ITEM(children.get(), i, Kv_NewRef(self->body->children[i]));
    Ref attrib{self->body && self->body->attrib ? Kv_NewRef(self->body->attrib) : KvDict_New()};
    if (!attrib) return nullptr;
    // The `N` entries hand over the references just made for children and attributes, while the
    // `O` entries take their own. Text and tail go out as stored, so a pending list stays a list
    // and elementSetstate marks it again.
    return Kv_BuildValue("{sOsNsNsOsO}", "tag", self->tag ? self->tag : Kv_None, "_children", children.release(),
                         "attrib", attrib.release(), "text", fieldObject(self->text), "tail", fieldObject(self->tail));
}

KvObject *elementSetstate(KvObject *op, KvObject *state) noexcept {
    if (!KvDict_CheckExact(state)) {
        // Building the message can fail itself; that error is then the one reported.
        Ref r{KvObject_Repr(state)};
        const char *text = r ? KvUnicode_AsUTF8(r.get()) : nullptr;
        if (!text) return nullptr;
        KvErr_Format(KvExc_TypeError, "Don't know how to unpickle \"%.200s\" as an Element", text);
        return nullptr;
    }
    static const char *const kwlist[] = {"tag", "attrib", "text", "tail", "_children", nullptr};
    KvObject *tag = nullptr, *attrib = nullptr, *text = nullptr, *tail = nullptr, *children = nullptr;
    Ref empty{KvTuple_New(0)};
    if (!empty) return nullptr;
    // The state dict is parsed as keyword arguments of a call without positional ones, so its
    // entries arrive as borrowed pointers, null where missing.
    if (!KvArg_ParseTupleAndKeywords(empty.get(), state, "|$OOOOO", kwlist, &tag, &attrib, &text, &tail, &children))
        return nullptr;
    if (!tag) {
        KvErr_SetString(KvExc_TypeError, "tag may not be NULL");
        return nullptr;
    }
    ElementObject *self = asElement(op);
    TreeModuleState *st = stateOf(op);
    replaceField(&self->tag, Kv_NewRef(tag));
    // An exact list is taken as pieces to be joined, the form elementGetstate writes for text not
    // yet read. Missing text becomes None.
    replaceField(&self->text, text ? tagged(Kv_NewRef(text), KvList_CheckExact(text)) : Kv_NewRef(Kv_None));
    replaceField(&self->tail, tail ? tagged(Kv_NewRef(tail), KvList_CheckExact(tail)) : Kv_NewRef(Kv_None));
    // With neither children nor attributes in the state, the current body is left alone and only
    // tag, text and tail have changed.
    if (!children && !attrib) Kv_RETURN_NONE;
    ElementBody *old = nullptr;
    if (children) {
        if (!KvList_Check(children)) {
            KvErr_SetString(KvExc_TypeError, "'_children' is not a list");
            return nullptr;
        }
        // The old body is set aside, not freed, so that it can be put back if room for the new
        // children cannot be reserved.
        old = self->body;
        self->body = nullptr;
        Kv_ssize_t n = KvList_GET_SIZE(children);
        if (reserveChildren(self, n) < 0) {
            ElementBody *partial = self->body;
            self->body = old;
            releaseBody(partial);
            return nullptr;
        }
        if (old) {
            // The mapping moves to the new body, and the old pointer is cleared so that releasing
            // the old body does not drop it. If a bad child ends the call below, the element still
            // has its attributes.
            self->body->attrib = old->attrib;
            old->attrib = nullptr;
        }
        for (Kv_ssize_t i = 0; i < n && i < KvList_GET_SIZE(children); ++i) {
            KvObject *child = KvList_GET_ITEM(children, i);
            if (!isElement(st, child)) {
                badElement(child);
                releasing([&] { releaseBody(old); });
                return nullptr;
            }
            self->body->children[i] = Kv_NewRef(child);
            // The count rises with each stored child, so on an error the body describes exactly
            // the slots that are filled.
            self->body->child_count = i + 1;
        }
    } else if (!createBody(self, nullptr)) {
        return nullptr;
    }
    KvObject *previous = self->body->attrib;
    // A state with children but no "attrib" entry leaves the element without a mapping. One with
    // only "attrib" keeps the existing children.
    self->body->attrib = Kv_XNewRef(attrib);
    Kv_XDECREF(previous);
    releasing([&] { releaseBody(old); });
    Kv_RETURN_NONE;
}

// --- sequence and mapping ---

Kv_ssize_t elementLength(KvObject *op) noexcept {
    ElementObject *self = asElement(op);
    return self->body ? static_cast<Kv_ssize_t>(self->body->child_count) : 0;
}

int elementBool(KvObject *op) noexcept {
    // The warning can be configured to raise, in which case -1 passes the error on and no truth
    // value is given.
    if (KvErr_WarnEx(KvExc_DeprecationWarning,
                     "Testing an element's truth value will always return True in future versions.  "
                     "Use specific 'len(elem)' or 'elem is not None' test instead.",
                     1) < 0)
        return -1;
    return elementLength(op) > 0;
}

KvObject *elementItem(KvObject *op, Kv_ssize_t index) noexcept {
    ElementObject *self = asElement(op);
    // Negative positions are refused here; elementSubscript adds the length before calling, so -1
    // with 3 children arrives as 2.
    if (!self->body || index < 0 || index >= self->body->child_count) {
        KvErr_SetString(KvExc_IndexError, "child index out of range");
        return nullptr;
    }
    return Kv_NewRef(self->body->children[index]);
}

int elementAssItem(KvObject *op, Kv_ssize_t index, KvObject *value) noexcept {
    ElementObject *self = asElement(op);
    if (!self->body || index < 0 || index >= self->body->child_count) {
        KvErr_SetString(KvExc_IndexError, "child assignment index out of range");
        return -1;
    }
    ElementBody *body = self->body;
    KvObject *old = body->children[index];
    // A null value means deletion, which closes the gap and shortens the list; otherwise the slot
    // is overwritten and the count stays.
    if (value) {
        TreeModuleState *st = stateOf(op);
        if (!isElement(st, value)) {
            badElement(value);
            return -1;
        }
        body->children[index] = Kv_NewRef(value);
    } else {
        memmove(body->children + index, body->children + index + 1,
                sizeof(KvObject *) * (body->child_count - index - 1));
        body->child_count -= 1;
    }
    // Released last, when the array no longer mentions the old child, so code run by its
    // destruction sees the finished change.
    releasing([&] { deferRelease(old); });
    return 0;
}

KvObject *elementSubscript(KvObject *op, KvObject *item) noexcept {
    ElementObject *self = asElement(op);
    if (KvIndex_Check(item)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(item, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return nullptr;
        // With 3 children, -1 becomes 2. -5 becomes -2, which is still negative and is refused by
        // elementItem.
        if (i < 0) i += elementLength(op);
        return elementItem(op, i);
    }
    if (KvSlice_Check(item)) {
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(item, &start, &stop, &step) < 0) return nullptr;
        // The bounds are clipped to the child count, so an element without a body gives 0 and the
        // loop never touches it. For 5 children, [::-2] gives start 4, step -2 and three items: 4,
        // 2, 0.
        Kv_ssize_t n = KvSlice_AdjustIndices(elementLength(op), &start, &stop, step);
        Ref list{KvList_New(n)};
        if (!list) return nullptr;
        for (Kv_ssize_t k = 0; k < n; ++k)
            KvList_SET_ITEM(list.get(), k, Kv_NewRef(self->body->children[start + k * step]));
        return list.release();
    }
    KvErr_SetString(KvExc_TypeError, "element indices must be integers");
    return nullptr;
}

int deleteSlice(ElementObject *self, Kv_ssize_t start, Kv_ssize_t step, Kv_ssize_t length) noexcept {
    if (!self->body || length <= 0) return 0;
    // A backward slice is turned into the same positions in ascending order, as the compaction
    // below needs. Start 4, step -2, length 3 becomes start 0, step 2: positions 0, 2, 4.
    if (step < 0) {
        start = start + step * (length - 1);
        step = -step;
    }
    ElementBody *body = self->body;
    Ref removed{KvList_New(length)};
    if (!removed) return -1;
    // The list takes over the element's own references, so no count is raised, and the children
    // stay alive while the array is rewritten.
    for (Kv_ssize_t k = 0; k < length; ++k) KvList_SET_ITEM(removed.get(), k, body->children[start + k * step]);
    // Compact: keep every child that is not at a slice position.
    int64_t out = start;
    for (int64_t i = start; i < body->child_count; ++i) {
        // Both conditions matter. With 6 children and [0:3:2] the positions are 0 and 2; index 4
        // also divides evenly by the step but lies past the last position, so it is kept.
        bool inSlice = i <= start + (length - 1) * step && (i - start) % step == 0;
        if (!inSlice) body->children[out++] = body->children[i];
    }
    body->child_count -= length;
    // Dropping the list releases the children inside a `releasing` call, so their own subtrees go
    // through the queue.
    releasing([&] { removed.reset(); });
    return 0;
}

int assignSlice(ElementObject *self, TreeModuleState *st, Kv_ssize_t start, Kv_ssize_t stop, Kv_ssize_t step,
                Kv_ssize_t length, KvObject *value) noexcept {
    Ref seq{KvSequence_Fast(value, "assignment expects an iterable")};
    if (!seq) return -1;
    Kv_ssize_t newLength = KvSequence_Fast_GET_SIZE(seq.get());
    if (!createBody(self, nullptr)) return -1;
    // Only a contiguous slice may change the number of children; a stepped one needs exactly as
    // many new items as it has positions.
    if (step == 1) {
        if (newLength > length && reserveChildren(self, newLength - length) < 0) return -1;
    } else if (newLength != length) {
        KvErr_Format(KvExc_ValueError, "attempt to assign sequence of size %zd to extended slice of size %zd",
                     newLength, length);
        return -1;
    }
    // Every item is checked before the first slot changes, so a wrong type leaves the children as
    // they were, at most with more room reserved.
    for (Kv_ssize_t k = 0; k < newLength; ++k) {
        KvObject *item = fastItem(seq.get(), k);
        if (!isElement(st, item)) {
            badElement(item);
            return -1;
        }
    }
    ElementBody *body = self->body;
    Ref replaced{KvList_New(length)};
    if (!replaced) return -1;
    // The old references move to this list uncounted, as in deleteSlice, which frees the slots to
    // be overwritten without a decrement.
    for (Kv_ssize_t k = 0; k < length; ++k) KvList_SET_ITEM(replaced.get(), k, body->children[start + k * step]);
    if (step == 1) {
        // Moves the tail behind the slice. With 5 children and three items assigned to [1:3],
        // delta is 1, the two children from 3 on move to 4, the count becomes 6, and slots 1 to 3
        // are filled below.
        Kv_ssize_t delta = newLength - length;
        if (delta != 0)
            memmove(body->children + stop + delta, body->children + stop,
                    sizeof(KvObject *) * (body->child_count - stop));
        body->child_count += delta;
    }
    (void)stop;
    for (Kv_ssize_t k = 0; k < newLength; ++k)
        body->children[start + k * step] = Kv_NewRef(fastItem(seq.get(), k));
    // Both lists are dropped after the array is complete and under the queue, since either may
    // hold the last reference to a subtree.
    releasing([&] {
        seq.reset();
        replaced.reset();
    });
    return 0;
}

int elementAssSubscript(KvObject *op, KvObject *item, KvObject *value) noexcept {
    ElementObject *self = asElement(op);
    if (KvIndex_Check(item)) {
        Kv_ssize_t i = KvNumber_AsSsize_t(item, KvExc_IndexError);
        if (i == -1 && KvErr_Occurred()) return -1;
        if (i < 0) i += elementLength(op);
        return elementAssItem(op, i, value);
    }
    if (KvSlice_Check(item)) {
        Kv_ssize_t start, stop, step;
        if (KvSlice_Unpack(item, &start, &stop, &step) < 0) return -1;
        Kv_ssize_t length = KvSlice_AdjustIndices(elementLength(op), &start, &stop, step);
        if (!value) return deleteSlice(self, start, step, length);
        // An empty slice with its stop before its start becomes an insertion point: [3:1] inserts
        // at 3. Without this the tail move in assignSlice would begin at 1.
        if (step == 1 && stop < start) stop = start;
        return assignSlice(self, stateOf(op), start, stop, step, length, value);
    }
    KvErr_SetString(KvExc_TypeError, "element indices must be integers");
    return -1;
}

// --- representation and life cycle ---

KvObject *elementRepr(KvObject *op) noexcept {
    ElementObject *self = asElement(op);
    if (!self->tag) return KvUnicode_FromFormat("<Element at %p>", op);
    // Guards against a tag whose own representation leads back to this element. A positive status
    // means this element is already being represented; a negative one means an error is already
    // set.
    int status = Kv_ReprEnter(op);
    if (status != 0) {
        if (status > 0)
            KvErr_Format(KvExc_RuntimeError, "reentrant call inside %s.__repr__", KV_TYPE(op)->tp_name);
        return nullptr;
    }
    KvObject *result = KvUnicode_FromFormat("<Element %R at %p>", self->tag, op);
    Kv_ReprLeave(op);
    return result;
}

int elementTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    ElementObject *self = asElement(op);
    // Each instance holds a reference to its type, dropped in elementDealloc, so the collector has
    // to be told about it.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(self->tag);
    // The join mark must be taken off first, as the visitor needs the object's real address.
    Kv_VISIT(untagged(self->text));
    Kv_VISIT(untagged(self->tail));
    if (self->body) {
        Kv_VISIT(self->body->attrib);
        for (int64_t i = 0; i < self->body->child_count; ++i) Kv_VISIT(self->body->children[i]);
    }
    return 0;
}

int elementClearSlot(KvObject *op) noexcept {
    ElementObject *self = asElement(op);
    Kv_CLEAR(self->tag);
    // The pointers are saved and the fields emptied before anything is released, so code run by
    // the release meets a bare element. The getters accept null and answer None.
    KvObject *text = untagged(self->text), *tail = untagged(self->tail);
    self->text = nullptr;
    self->tail = nullptr;
    ElementBody *body = self->body;
    self->body = nullptr;
    releasing([&] {
        Kv_XDECREF(text);
        Kv_XDECREF(tail);
        releaseBody(body);
    });
    return 0;
}

void elementDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    // Untracked first, so that a collection started during the teardown cannot visit an element
    // whose fields are being taken apart.
    KvObject_GC_UnTrack(op);
    if (asElement(op)->weakreflist) KvObject_ClearWeakRefs(op);
    // The memory is freed inside this step while the queued children are released after it. The
    // type is kept in a local and dropped last, because `op` is gone by then and tp_free is read
    // from the type.
    releasing([&] {
        elementClearSlot(op);
        type->tp_free(op);
        Kv_DECREF(reinterpret_cast<KvObject *>(type));
    });
}

}  // namespace

// Search and iteration live beside this file.
KvObject *elementFind(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *elementFindtext(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *elementFindall(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *elementIterfind(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *elementIter(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;
KvObject *elementItertext(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept;

KvObject *elementTextValue(KvObject **field) noexcept {
    KvObject *value = *field;
    if (joinPending(value)) {
        KvObject *list = untagged(value);
        // A marked value that is not an exact list cannot be joined here and is returned as it is.
        if (!KvList_CheckExact(list)) return Kv_NewRef(list);
        Ref empty{KvUnicode_FromString("")};
        if (!empty) return nullptr;
        KvObject *joined = KvUnicode_Join(empty.get(), list);
        if (!joined) return nullptr;
        *field = joined;
        // The field already holds the joined string, so the join happens once and later reads take
        // the short path below. If joining fails, the field keeps its list and a later read can
        // try again.
        Kv_DECREF(list);
        return Kv_NewRef(joined);
    }
    return Kv_NewRef(value ? value : Kv_None);
}

// Makes room for `extra` more children without changing the count, creating the body if needed.
// The array may move, so pointers to it taken before the call must not be used afterwards.
int reserveChildren(ElementObject *self, int64_t extra) noexcept {
    if (!createBody(self, nullptr)) return -1;
    ElementBody *body = self->body;
    int64_t needed = body->child_count + extra;
    if (needed <= body->capacity) return 0;
    // Grows by about an eighth plus a constant, so repeated appends do not reallocate each time: 5
    // needed gives 5 + 0 + 3 = 8, 9 gives 9 + 1 + 6 = 16, and 17 gives 17 + 2 + 6 = 25.
    int64_t capacity = needed + needed / 8 + (needed < 9 ? 3 : 6);
    if (capacity < 1) capacity = 1;
    // Tested before the capacity is multiplied by the pointer size.
    if (needed > kMaxChildren || capacity > kMaxChildren) {
        KvErr_NoMemory();
        return -1;
    }
    KvObject **children;
    // Inline slots cannot be reallocated, as they lie inside the body, so the first move outward
    // allocates a new array and copies the children over.
    if (body->children == body->inline_slots) {
        children = static_cast<KvObject **>(KvMem_Malloc(sizeof(KvObject *) * capacity));
        if (children) memcpy(children, body->children, sizeof(KvObject *) * body->child_count);
    } else {
        children = static_cast<KvObject **>(KvMem_Realloc(body->children, sizeof(KvObject *) * capacity));
    }
    // The body has not been changed yet and a failed realloc keeps the old block, so the element
    // still holds all its children.
    if (!children) {
        KvErr_NoMemory();
        return -1;
    }
    body->children = children;
    body->capacity = capacity;
    return 0;
}

// Builds an element without running elementInit. `tag` must not be null; `attrib` may be null, and
// otherwise it is shared, not copied, so callers that need a separate mapping copy it first.
KvObject *newElement(TreeModuleState *st, KvObject *tag, KvObject *attrib) noexcept {
    ElementObject *self = KvObject_GC_New(ElementObject, st->element_type);
    if (!self) return nullptr;
    self->tag = Kv_NewRef(tag);
    self->text = Kv_NewRef(Kv_None);
    self->tail = Kv_NewRef(Kv_None);
    self->body = nullptr;
    self->weakreflist = nullptr;
    // The collector may look at the element from here on, so all its fields have to be set before.
    KvObject_GC_Track(reinterpret_cast<KvObject *>(self));
    Ref owner{self};
    // An empty plain dict is skipped to save the body; any other mapping is stored even when
    // empty.
    if (attrib && !(KvDict_CheckExact(attrib) && KvDict_GET_SIZE(attrib) == 0) && !createBody(self, attrib))
        return nullptr;
    return owner.release();
}

int appendChild(TreeModuleState *st, ElementObject *self, KvObject *child) noexcept {
    if (!isElement(st, child)) {
        badElement(child);
        return -1;
    }
    if (reserveChildren(self, 1) < 0) return -1;
    // The parent takes its own reference and the caller keeps the one it had.
    self->body->children[self->body->child_count++] = Kv_NewRef(child);
    return 0;
}

/// SubElement(parent, tag, attrib={}, /, **extra): a new child appended to parent.
KvObject *moduleSubElement(KvObject *module, KvObject *args, KvObject *kwds) noexcept {
    auto *st = static_cast<TreeModuleState *>(KvModule_GetState(module));
    Kv_ssize_t nargs = KvTuple_GET_SIZE(args);
    if (!_KvArg_CheckPositional("SubElement", nargs, 2, 3)) return nullptr;
    KvObject *parent = KvTuple_GET_ITEM(args, 0);
    KvObject *tag = KvTuple_GET_ITEM(args, 1);
    if (!isElement(st, parent)) {
        _KvArg_BadArgument("SubElement", "argument 1", st->element_type->tp_name, parent);
        return nullptr;
    }
    Ref attrib;
    if (nargs == 3) {
        KvObject *given = KvTuple_GET_ITEM(args, 2);
        // A positional mapping must be a dict here; a frozen one is accepted only through the
        // "attrib" keyword, which attribFromKeywords handles.
        if (!KvDict_Check(given)) {
            _KvArg_BadArgument("SubElement", "argument 3", "dict", given);
            return nullptr;
        }
        attrib.reset(copyAttrib(given, kwds));
        if (!attrib) return nullptr;
    } else if (kwds && KvDict_GET_SIZE(kwds) > 0) {
        // attribFromKeywords removes the "attrib" entry from the dict it is given, so it works on
        // a copy of the call's keywords.
        Ref extra{KvDict_Copy(kwds)};
        if (!extra) return nullptr;
        attrib.reset(attribFromKeywords(extra.get()));
        if (!attrib) return nullptr;
    }
    Ref child{newElement(st, tag, attrib.get())};
    // After the append both the parent and this function hold the child, and the second reference
    // becomes the result. If the append fails, the guard frees the new element.
    if (!child || appendChild(st, asElement(parent), child.get()) < 0) return nullptr;
    return child.release();
}

namespace {

// The flags must match each function's parameter list, since the cast hides a mismatch from the
// compiler. The null entry ends the table.
KvMethodEntry elementMethods[] = {
    {"clear", KV_CFUNC(elementClear), METH_ZEROARGS, "clear($self, /)\n--\n\n"},
    {"get", KV_CFUNC(elementGet), METH_VECTOR | METH_KWARGS, "get($self, /, key, default=None)\n--\n\n"},
    {"set", KV_CFUNC(elementSet), METH_VECTOR, "set($self, key, value, /)\n--\n\n"},
    {"find", KV_CFUNC(elementFind), METH_VECTOR | METH_KWARGS, "find($self, /, path, namespaces=None)\n--\n\n"},
    {"findtext", KV_CFUNC(elementFindtext), METH_VECTOR | METH_KWARGS,
     "findtext($self, /, path, default=None, namespaces=None)\n--\n\n"},
    {"findall", KV_CFUNC(elementFindall), METH_VECTOR | METH_KWARGS,
     "findall($self, /, path, namespaces=None)\n--\n\n"},
    {"append", KV_CFUNC(elementAppend), METH_ONEARG, "append($self, subelement, /)\n--\n\n"},
    {"extend", KV_CFUNC(elementExtend), METH_ONEARG, "extend($self, elements, /)\n--\n\n"},
    {"insert", KV_CFUNC(elementInsert), METH_VECTOR, "insert($self, index, subelement, /)\n--\n\n"},
    {"remove", KV_CFUNC(elementRemove), METH_ONEARG, "remove($self, subelement, /)\n--\n\n"},
    {"iter", KV_CFUNC(elementIter), METH_VECTOR | METH_KWARGS, "iter($self, /, tag=None)\n--\n\n"},
    {"itertext", KV_CFUNC(elementItertext), METH_VECTOR | METH_KWARGS, "itertext($self, /)\n--\n\n"},
    {"iterfind", KV_CFUNC(elementIterfind), METH_VECTOR | METH_KWARGS,
     "iterfind($self, /, path, namespaces=None)\n--\n\n"},
    {"items", KV_CFUNC(elementItems), METH_ZEROARGS, "items($self, /)\n--\n\n"},
    {"keys", KV_CFUNC(elementKeys), METH_ZEROARGS, "keys($self, /)\n--\n\n"},
    {"makeelement", KV_CFUNC(elementMakeelement), METH_VECTOR, "makeelement($self, tag, attrib, /)\n--\n\n"},
    {"__copy__", KV_CFUNC(elementCopy), METH_VECTOR | METH_KWARGS, "__copy__($self, /)\n--\n\n"},
    {"__deepcopy__", KV_CFUNC(elementDeepcopy), METH_ONEARG, "__deepcopy__($self, memo, /)\n--\n\n"},
    {"__sizeof__", KV_CFUNC(elementSizeof), METH_ZEROARGS, "__sizeof__($self, /)\n--\n\n"},
    {"__getstate__", KV_CFUNC(elementGetstate), METH_ZEROARGS, "__getstate__($self, /)\n--\n\n"},
    {"__setstate__", KV_CFUNC(elementSetstate), METH_ONEARG, "__setstate__($self, state, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Tells the runtime where the weak reference list lies in the object, the field that
// elementDealloc checks.
KvMemberEntry elementMembers[] = {
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(ElementObject, weakreflist), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry elementGetSets[] = {
    {"tag", getTag, setTag, "A string identifying what kind of data this element represents", nullptr},
    {"text", getText, setText, "A string of text directly after the start tag, or None", nullptr},
    {"tail", getTail, setTail, "A string of text directly after the end tag, or None", nullptr},
    {"attrib", getAttrib, setAttrib, "A dictionary containing the element's attributes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Length and item access are listed in both their sequence and mapping forms. The mapping ones
// handle negative indices and slices and pass single positions on to the sequence ones.
KvSlotEntry elementSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(elementDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(elementRepr)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_traverse, reinterpret_cast<void *>(elementTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(elementClearSlot)},
    {Kv_tp_methods, elementMethods},
    {Kv_tp_members, elementMembers},
    {Kv_tp_getset, elementGetSets},
    {Kv_tp_init, reinterpret_cast<void *>(elementInit)},
    {Kv_tp_alloc, reinterpret_cast<void *>(KvType_GenericAlloc)},
    {Kv_tp_new, reinterpret_cast<void *>(elementNew)},
    {Kv_sq_length, reinterpret_cast<void *>(elementLength)},
    {Kv_sq_item, reinterpret_cast<void *>(elementItem)},
    {Kv_sq_ass_item, reinterpret_cast<void *>(elementAssItem)},
    {Kv_nb_bool, reinterpret_cast<void *>(elementBool)},
    {Kv_mp_length, reinterpret_cast<void *>(elementLength)},
    {Kv_mp_subscript, reinterpret_cast<void *>(elementSubscript)},
    {Kv_mp_ass_subscript, reinterpret_cast<void *>(elementAssSubscript)},
    {Kv_tp_doc, const_cast<char *>("Element(tag, attrib={}, **extra)\n--\n\n")},
    {0, nullptr},
};

}  // namespace

// Subclasses are allowed, but the type's own attributes cannot be changed. The collector flag goes
// with the traverse and clear slots, which let reference cycles through children or attributes be
// freed.
KvType_Spec elementSpec = {"xml.etree.XmlTree.Element", static_cast<int32_t>(sizeof(ElementObject)), 0,
                           Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE, elementSlots};

}  // namespace kv::xmltree
