// Modules/_xmltree/treebuilder.cpp: TreeBuilder turns start, data, end, comment and pi calls into
// an element tree. Character data is only collected (one object, then a list of pieces) and
// stored to the right element's text or tail when the next structural call comes; for exact
// Elements the pieces stay unjoined until the text is first read.

#include "xmltree_internal.h"

namespace kv::xmltree {

// pending_text has one destination at a time: the tail of tail_owner when that is set, otherwise
// the text of last_created. The object pointers are owned references, so each needs a line in both
// builderTraverse and builderClear; module_state is borrowed and appears in neither.
struct TreeBuilderObject {
    KvObject ob_base;
    KvObject *root;             // null until the first top-level node
    KvObject *current;          // the open node; None outside the document element
    KvObject *last_created;     // receives text while tail_owner is null
    KvObject *tail_owner;       // receives tail text; null when text goes to last_created
    KvObject *pending_text;     // null, one piece, or a list of pieces
    KvObject *open_stack;       // list of enclosing `current` values; slots reused
    // Counts the entries of open_stack in use. The list itself is often longer, because it starts
    // with 20 slots and builderEnd does not shrink it.
    int64_t depth;
    KvObject *element_factory;
    KvObject *comment_factory;
    KvObject *pi_factory;
    uint8_t insert_comments;
    uint8_t insert_pis;
    TreeModuleState *module_state;
};

namespace {

TreeBuilderObject *asBuilder(KvObject *op) noexcept { return reinterpret_cast<TreeBuilderObject *>(op); }

/// Adds `pending_text` to the destination node's text or tail field.
int mergeText(TreeBuilderObject *self, KvObject *node, bool toTail) noexcept {
    TreeModuleState *st = self->module_state;
    // Only the exact Element type may be written through its fields. An instance of a subclass or
    // a foreign node goes through attribute access further down, so that its own text or tail
    // property is respected.
    if (KV_TYPE(node) == st->element_type) {
        KvObject **field = toTail ? &asElement(node)->tail : &asElement(node)->text;
        // Nothing is stored yet, so the pending reference itself moves into the field. The tag
        // records that it is a list still to be joined; a single piece is stored untagged.
        if (untagged(*field) == Kv_None) {
            KvObject *none = untagged(*field);
            *field = tagged(self->pending_text, KvList_CheckExact(self->pending_text));
            self->pending_text = nullptr;
            Kv_DECREF(none);
            return 0;
        }
        // The field still holds an unjoined list, as when text goes on after a comment that was
        // not inserted. With ["a", "b"] stored and "c" pending, the list grows to ["a", "b", "c"]
        // without any join.
        if (joinPending(*field)) {
            KvObject *list = untagged(*field);
            if (KvList_CheckExact(list)) {
                Ref pieces{self->pending_text};
                self->pending_text = nullptr;
                // A lone str piece joins to itself, so it may go in whole; anything else is
                // spread into the list as the join would iterate it (and fails here if it can't).
                if (KvUnicode_CheckExact(pieces.get())) return KvList_Append(list, pieces.get());
                // Replacing the empty slice at the end extends the list: with 2 stored pieces and
                // 3 pending ones, slice [2:2] becomes the 3 new ones.
                Kv_ssize_t end = KvList_GET_SIZE(list);
                return KvList_SetSlice(list, end, end, pieces.get());
            }
        }
    }
    // The pending text is taken first: a merge that fails loses it, so that the next step does
    // not trip over the same pieces again.
    Ref pieces{self->pending_text};
    self->pending_text = nullptr;
    KvObject *name = toTail ? st->name_tail : st->name_text;
    Ref previous{KvObject_GetAttr(node, name)};
    if (!previous) return -1;
    // Whatever is pending, one piece or a list of them, is joined: a piece that is not text
    // fails here rather than being stored as the node's text.
    Ref empty{KvUnicode_FromString("")};
    if (!empty) return -1;
    // Joining also works for a lone str, which is iterated character by character: "ab" gives "a"
    // and "b" and joins back to "ab".
    Ref joined{KvUnicode_Join(empty.get(), pieces.get())};
    if (!joined) return -1;
    // A None value is replaced, any other is added to: stored "a" and pending "b" give "ab". The
    // sum is a new object written back with SetAttr, so the node sees an ordinary assignment.
    Ref value{previous.get() == Kv_None ? joined.release() : KvNumber_Add(previous.get(), joined.get())};
    if (!value || KvObject_SetAttr(node, name, value.get()) < 0) return -1;
    return 0;
}

// Each structural step calls this before it touches last_created, tail_owner or current, because
// those fields still describe where the collected text belongs. Called later, it would put the
// text on the wrong node.
int flushPendingText(TreeBuilderObject *self) noexcept {
    if (!self->pending_text) return 0;
    if (self->tail_owner) {
        // The node gets a Ref of its own for the length of the merge, which can run attribute code
        // that calls back into the builder and replaces tail_owner.
        Ref node = Ref::borrow(self->tail_owner);
        return mergeText(self, node.get(), true);
    }
    Ref node = Ref::borrow(self->last_created);
    return mergeText(self, node.get(), false);
}

/// Adds a node to `current`: Elements directly, anything else through its append method.
int addToCurrent(TreeBuilderObject *self, KvObject *node) noexcept {
    // Callers make sure that current is not None; outside the document element there is nothing to
    // append to.
    TreeModuleState *st = self->module_state;
    if (KV_TYPE(self->current) == st->element_type) return appendChild(st, asElement(self->current), node);
    KvObject *stack[2] = {self->current, node};
    KvObject *r = KvObject_VectorcallMethod(st->name_append, stack, 2 | KV_VECTORCALL_OFFSET_FLAG, nullptr);
    if (!r) return -1;
    Kv_DECREF(r);
    return 0;
}

// Takes over the reference in value. The slot is updated before the old object is released, since
// that release can run code that reads the slot again.
void replace(KvObject **slot, KvObject *value) noexcept {
    KvObject *old = *slot;
    *slot = value;
    Kv_XDECREF(old);
}

// --- the type ---

KvObject *builderNew(KvTypeObject *type, KvObject *, KvObject *) noexcept {
    TreeBuilderObject *self = reinterpret_cast<TreeBuilderObject *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->root = nullptr;
    self->current = Kv_NewRef(Kv_None);
    // None here means that no node exists yet, and builderData drops text while that holds.
    self->last_created = Kv_NewRef(Kv_None);
    self->tail_owner = self->pending_text = nullptr;
    self->element_factory = self->comment_factory = self->pi_factory = nullptr;
    self->depth = 0;
    self->insert_comments = self->insert_pis = 0;
    self->module_state = static_cast<TreeModuleState *>(KvModule_GetState(KvType_GetModuleByDef(type, &moduleDef)));
    self->open_stack = KvList_New(20);
    // Every field has been set by now, so releasing the half-built object through its normal
    // deallocation works on either failure.
    if (!self->open_stack || !self->module_state) {
        Kv_DECREF(reinterpret_cast<KvObject *>(self));
        return nullptr;
    }
    // KvList_New leaves its slots empty, so they are filled with None before the list is used.
    // builderStart later overwrites them from index 0 upwards.
    for (int i = 0; i < 20; ++i) KvList_SET_ITEM(self->open_stack, i, Kv_NewRef(Kv_None));
    return reinterpret_cast<KvObject *>(self);
}

// Sets only the factories and flags; a second call leaves the tree, the stack and the pending text
// as they are. element_factory may be positional, the other arguments are keyword only.
int builderInit(KvObject *op, KvObject *args, KvObject *kwds) noexcept {
    static const char *const kwlist[] = {"element_factory", "comment_factory", "pi_factory", "insert_comments",
                                         "insert_pis", nullptr};
    KvObject *elementFactory = Kv_None, *commentFactory = Kv_None, *piFactory = Kv_None;
    int insertComments = 0, insertPis = 0;
    if (!KvArg_ParseTupleAndKeywords(args, kwds, "|O$OOpp:TreeBuilder", kwlist, &elementFactory, &commentFactory,
                                     &piFactory, &insertComments, &insertPis))
        return -1;
    TreeBuilderObject *self = asBuilder(op);
    TreeModuleState *st = self->module_state;
    // A null element_factory is what makes builderStart create plain Elements through newElement,
    // so None is stored as null.
    replace(&self->element_factory, elementFactory == Kv_None ? nullptr : Kv_NewRef(elementFactory));
    // None falls back to the factory registered in the module state. That may be null too, and
    // then builderComment hands back the bare text.
    KvObject *comment = commentFactory == Kv_None ? st->comment_factory : commentFactory;
    replace(&self->comment_factory, Kv_XNewRef(comment));
    // The flag is kept only when there is a factory, since without one there is no node to insert:
    // insert_comments=True with no factory stores 0.
    self->insert_comments = comment && insertComments;
    KvObject *pi = piFactory == Kv_None ? st->pi_factory : piFactory;
    replace(&self->pi_factory, Kv_XNewRef(pi));
    self->insert_pis = pi && insertPis;
    return 0;
}

int builderTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    TreeBuilderObject *self = asBuilder(op);
    // An instance owns a reference to its type, which builderDealloc gives back, so the collector
    // has to be told of it as well.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    Kv_VISIT(self->root);
    Kv_VISIT(self->current);
    Kv_VISIT(self->last_created);
    Kv_VISIT(self->tail_owner);
    Kv_VISIT(self->pending_text);
    Kv_VISIT(self->open_stack);
    Kv_VISIT(self->element_factory);
    Kv_VISIT(self->comment_factory);
    Kv_VISIT(self->pi_factory);
    return 0;
}

int builderClear(KvObject *op) noexcept {
    TreeBuilderObject *self = asBuilder(op);
    Kv_CLEAR(self->root);
    Kv_CLEAR(self->current);
    Kv_CLEAR(self->last_created);
    Kv_CLEAR(self->tail_owner);
    Kv_CLEAR(self->pending_text);
    Kv_CLEAR(self->open_stack);
    Kv_CLEAR(self->element_factory);
    Kv_CLEAR(self->comment_factory);
    Kv_CLEAR(self->pi_factory);
    return 0;
}

void builderDealloc(KvObject *op) noexcept {
    KvTypeObject *type = KV_TYPE(op);
    // Untracking comes first, so that a collection started by one of the releases below does not
    // traverse a partly cleared object.
    KvObject_GC_UnTrack(op);
    builderClear(op);
    type->tp_free(op);
    // The type goes last: its tp_free is needed for the line above, and this may be the last
    // reference to it.
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *methodData(KvObject *op, KvObject *data) noexcept {
    if (builderData(asBuilder(op), data) < 0) return nullptr;
    Kv_RETURN_NONE;
}

KvObject *methodStart(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("start", nargs, 2, 2)) return nullptr;
    if (!KvDict_Check(args[1])) {
        _KvArg_BadArgument("start", "argument 2", "dict", args[1]);
        return nullptr;
    }
    return builderStart(asBuilder(op), args[0], args[1]);
}

// The tag argument is accepted but not compared with anything; the innermost open node is the one
// closed.
KvObject *methodEnd(KvObject *op, KvObject *) noexcept { return builderEnd(asBuilder(op)); }

KvObject *methodComment(KvObject *op, KvObject *text) noexcept { return builderComment(asBuilder(op), text); }

KvObject *methodPi(KvObject *op, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (!_KvArg_CheckPositional("pi", nargs, 1, 2)) return nullptr;
    return builderPi(asBuilder(op), args[0], nargs > 1 ? args[1] : Kv_None);
}

KvObject *methodClose(KvObject *op, KvObject *) noexcept { return builderRoot(asBuilder(op)); }

KvMethodEntry builderMethods[] = {
    {"data", KV_CFUNC(methodData), METH_ONEARG, "data($self, data, /)\n--\n\n"},
    {"start", KV_CFUNC(methodStart), METH_VECTOR, "start($self, tag, attrs, /)\n--\n\n"},
    {"end", KV_CFUNC(methodEnd), METH_ONEARG, "end($self, tag, /)\n--\n\n"},
    {"comment", KV_CFUNC(methodComment), METH_ONEARG, "comment($self, text, /)\n--\n\n"},
    {"pi", KV_CFUNC(methodPi), METH_VECTOR, "pi($self, target, text=None, /)\n--\n\n"},
    {"close", KV_CFUNC(methodClose), METH_ZEROARGS, "close($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

KvSlotEntry builderSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(builderDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(builderTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(builderClear)},
    {Kv_tp_methods, builderMethods},
    {Kv_tp_init, reinterpret_cast<void *>(builderInit)},
    {Kv_tp_new, reinterpret_cast<void *>(builderNew)},
    {Kv_tp_alloc, reinterpret_cast<void *>(KvType_GenericAlloc)},
    {Kv_tp_doc, const_cast<char *>("TreeBuilder(element_factory=None, *, comment_factory=None, pi_factory=None, "
                                   "insert_comments=False, insert_pis=False)\n--\n\n")},
    {0, nullptr},
};

}  // namespace

// Subclassing is allowed. XMLParser calls the builder functions directly only for the exact type,
// so methods overridden in a subclass do get called.
KvType_Spec builderSpec = {"xml.etree.XmlTree.TreeBuilder", static_cast<int32_t>(sizeof(TreeBuilderObject)), 0,
                           Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_BASETYPE | Kv_TPFLAGS_IMMUTABLETYPE, builderSlots};

// Storage grows with need: after "a" pending_text is that str, after "b" it is the list ["a",
// "b"], and "c" is appended. An element with a single run of text therefore costs no list.
int builderData(TreeBuilderObject *self, KvObject *data) noexcept {
    if (!self->pending_text) {
        if (self->last_created != Kv_None) self->pending_text = Kv_NewRef(data);
        return 0;
    }
    if (KvList_CheckExact(self->pending_text)) return KvList_Append(self->pending_text, data);
    KvObject *list = KvList_New(2);
    if (!list) return -1;
    // SET_ITEM takes over the reference held by pending_text, which is why the field is then
    // overwritten without a decref. If creating the list fails, the first piece is still in place.
    KvList_SET_ITEM(list, 0, self->pending_text);
    KvList_SET_ITEM(list, 1, Kv_NewRef(data));
    self->pending_text = list;
    return 0;
}

// Returns a new reference to the node, or null with an error set. attrs may be null, which the
// parser passes for an element without attributes.
KvObject *builderStart(TreeBuilderObject *self, KvObject *tag, KvObject *attrs) noexcept {
    if (flushPendingText(self) < 0) return nullptr;
    Ref node;
    if (!self->element_factory) {
        node.reset(newElement(self->module_state, tag, attrs));
    } else if (attrs) {
        node.reset(KvObject_CallFunctionObjArgs(self->element_factory, tag, attrs, nullptr));
    } else {
        // A custom factory is called with a dict in every case, so it need not handle a missing
        // argument.
        Ref empty{KvDict_New()};
        if (!empty) return nullptr;
        node.reset(KvObject_CallFunctionObjArgs(self->element_factory, tag, empty.get(), nullptr));
    }
    if (!node) return nullptr;
    // From here on text belongs inside the new node, so the tail destination is dropped; the text
    // before the tag has already been flushed.
    Kv_CLEAR(self->tail_owner);
    // With no open node this must be the document element. After <a/> is closed current is None
    // again but root is set, so a following <b/> is refused.
    if (self->current == Kv_None) {
        if (self->root) {
            KvErr_SetString(self->module_state->parse_error, "multiple elements on top level");
            return nullptr;
        }
        self->root = Kv_NewRef(node.get());
    } else if (addToCurrent(self, node.get()) < 0) {
        return nullptr;
    }
    // Saves the enclosing node at index depth, reusing a slot when there is one. The first 20
    // levels fit the initial list; the 21st, at depth 20, is appended.
    if (self->depth < KvList_GET_SIZE(self->open_stack)) {
        if (KvList_SetItem(self->open_stack, self->depth, Kv_NewRef(self->current)) < 0) return nullptr;
    } else if (KvList_Append(self->open_stack, self->current) < 0) {
        return nullptr;
    }
    // Depth and current change only once the node is attached and the old current is stored, so an
    // earlier failure does not leave a level open.
    self->depth += 1;
    replace(&self->current, Kv_NewRef(node.get()));
    replace(&self->last_created, Kv_NewRef(node.get()));
    return node.release();
}

KvObject *builderEnd(TreeBuilderObject *self) noexcept {
    if (flushPendingText(self) < 0) return nullptr;
    if (self->depth == 0) {
        KvErr_SetString(KvExc_IndexError, "pop from empty stack");
        return nullptr;
    }
    KvObject *closed = self->current;   // the reference moves to last_created below
    replace(&self->last_created, Kv_NewRef(closed));
    // Text that follows the end tag is the tail of the closed node: in <a><b/>x</a>, "x" becomes
    // the tail of b.
    replace(&self->tail_owner, Kv_NewRef(closed));
    self->depth -= 1;
    // current is overwritten without a decref because its old reference is the one returned. In
    // <a><b> the stack is [None, a] at depth 2; closing b gives depth 1 and current becomes a.
    self->current = Kv_NewRef(KvList_GET_ITEM(self->open_stack, self->depth));
    return closed;
}

KvObject *builderComment(TreeBuilderObject *self, KvObject *text) noexcept {
    if (flushPendingText(self) < 0) return nullptr;
    if (!self->comment_factory) return Kv_NewRef(text);
    Ref node{KvObject_CallOneArg(self->comment_factory, text)};
    if (!node) return nullptr;
    // A comment before or after the document element is created and returned but not attached, as
    // there is no open node to hold it.
    if (self->insert_comments && self->current != Kv_None) {
        if (addToCurrent(self, node.get()) < 0) return nullptr;
        // Following text becomes the tail of the comment. When the comment is not inserted,
        // tail_owner stays as it was and later text is merged into the same field as before.
        replace(&self->tail_owner, Kv_NewRef(node.get()));
    }
    return node.release();
}

KvObject *builderPi(TreeBuilderObject *self, KvObject *target, KvObject *text) noexcept {
    if (flushPendingText(self) < 0) return nullptr;
    // Without a factory the result is the pair (target, text), so a caller that queues events
    // still has something to report.
    if (!self->pi_factory) return KvTuple_Pack(2, target, text);
    Ref node{KvObject_CallFunctionObjArgs(self->pi_factory, target, text, nullptr)};
    if (!node) return nullptr;
    if (self->insert_pis && self->current != Kv_None) {
        if (addToCurrent(self, node.get()) < 0) return nullptr;
        replace(&self->tail_owner, Kv_NewRef(node.get()));
    }
    return node.release();
}

// Gives None when no node was ever started. The builder keeps its own reference, so the call can
// be repeated.
KvObject *builderRoot(TreeBuilderObject *self) noexcept { return Kv_NewRef(self->root ? self->root : Kv_None); }

bool builderInsertsPis(TreeBuilderObject *self) noexcept { return self->insert_pis != 0; }

}  // namespace kv::xmltree
