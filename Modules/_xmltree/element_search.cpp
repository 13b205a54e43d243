// Modules/_xmltree/element_search.cpp: the search methods of Element, which answer a plain tag
// among the direct children natively and hand any real path to the ElementPath module, and the
// subtree iterator behind iter() and itertext(). The iterator keeps an explicit stack of
// (ancestor, next child index) pairs, so trees of any depth are walked without native recursion;
// each step re-reads the child count, so changes made during iteration are seen where they land.

#include "xmltree_internal.h"

namespace kv::xmltree {
namespace {

// Answers tag lookups on an element and hands out lazy walks over its subtree. The lookup entry
// points unpack their arguments, then either forward the call to the path module or run
// scanChildren with a small callback that decides whether the scan stops. The walks begin in
// newElementIterator, which must fill in every field before iteratorNext can run. From then on the
// iterator owns a reference to each element on its stack, and traversal and deallocation cover
// just the used part of it. The limit below keeps the byte size in signed 64-bit range: (2^59 - 1)
// pairs of 16 bytes come to 2^63 - 16.
constexpr int64_t kMaxStackPairs = (int64_t{1} << 59) - 1;

struct StackPair {
    KvObject *element;   // owned
    // Index of the child to descend into next. It starts at 0 on push, and the pair is popped once
    // it reaches the current child count.
    int64_t next_child;
};

struct ElementIteratorObject {
    KvObject ob_base;
    StackPair *descent_stack;
    // Entries below this index hold owned references; those at or above it are stale or
    // uninitialised and must not be read.
    int64_t stack_used;
    int64_t stack_capacity;
    // Owned until the first step moves it onto the stack, then null. Null together with an empty
    // stack marks the iterator as exhausted.
    KvObject *root_element;
    // Kv_None means that every element matches. Text mode does not consult this field.
    KvObject *sought_tag;
    int text_mode;
};

ElementIteratorObject *asIterator(KvObject *op) noexcept { return reinterpret_cast<ElementIteratorObject *>(op); }

/// Whether `path` needs the path module rather than a plain comparison of tags.
bool isPathExpression(KvObject *path) noexcept {
    // A path that is not a string cannot be scanned for characters here, so it goes to the path
    // module.
    if (!KvUnicode_Check(path)) return true;
    Kv_ssize_t n = KvUnicode_GET_LENGTH(path);
    // The prefixes {} and {*} are namespace wildcards, so "{*}item" can't be matched by comparing
    // tags. The length check makes reading index 2 valid.
    if (n >= 3 && KvUnicode_READ_CHAR(path, 0) == '{') {
        Kv_UCS4 second = KvUnicode_READ_CHAR(path, 1);
        if (second == '}' || (second == '*' && KvUnicode_READ_CHAR(path, 2) == '}')) return true;
    }
    bool inNamespace = false;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_UCS4 ch = KvUnicode_READ_CHAR(path, i);
        if (ch == '{')
            inNamespace = true;
        else if (ch == '}')
            inNamespace = false;
        else if (!inNamespace && (ch == '/' || ch == '*' || ch == '[' || ch == '@' || ch == '.'))
            return true;
    }
    return false;
}

/// Calls `visit` for each direct child whose tag equals `path` until it returns non-zero.
/// 1 when stopped by visit, 0 at the end, -1 with the error set.
template <class F>
int scanChildren(ElementObject *self, KvObject *path, F visit) noexcept {
    // The comparison and the callback can run arbitrary code that edits this element, so body and
    // child_count are read again on each turn instead of being cached.
    for (int64_t i = 0; self->body && i < self->body->child_count; ++i) {
        // Holding the child, and its tag below, keeps both alive if the comparison removes the
        // child from its parent or replaces the tag.
        Ref child = Ref::borrow(self->body->children[i]);
        KvObject *tag = asElement(child.get())->tag;
        Ref tagRef = Ref::borrow(tag ? tag : Kv_None);
        int eq = KvObject_RichCompareBool(tagRef.get(), path, KvCmp_EQUAL);
        if (eq < 0) return -1;
        if (eq > 0) {
            // Any non-zero result is passed straight through, so a callback reports failure with
            // -1 and the caller sees it as its own error.
            int r = visit(child.get());
            if (r != 0) return r;
        }
    }
    return 0;
}

// The order of the names fixes the order of the slots that unpack fills, so a[0] is the path and
// a[1] the namespaces. The null entry ends the list.
const char *const kPathKeywords[] = {"path", "namespaces", nullptr};
_KvArg_Parser findParser = {nullptr, kPathKeywords, "find", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser findallParser = {nullptr, kPathKeywords, "findall", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser iterfindParser = {nullptr, kPathKeywords, "iterfind", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kFindtextKeywords[] = {"path", "default", "namespaces", nullptr};
_KvArg_Parser findtextParser = {nullptr, kFindtextKeywords, "findtext", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kIterKeywords[] = {"tag", nullptr};
_KvArg_Parser iterParser = {nullptr, kIterKeywords, "iter", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

/// The parameters in order, absent ones null.
template <size_t N>
bool unpack(KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames, _KvArg_Parser *parser, int minpos,
            KvObject *(&out)[N]) noexcept {
    KvObject *buf[N] = {};
    KvObject *const *argv =
        _KvArg_UnpackKeywords(args, nargs, nullptr, kwnames, parser, minpos, static_cast<int>(N), 0, 0, buf);
    if (!argv) return false;
    // When the parser hands back args itself, just nargs entries exist and reading further would
    // overrun the caller's array. For find("a") that means one entry is read and the second
    // becomes null. Otherwise the result has N slots. The pointers are copied out because buf dies
    // with this call, and they stay borrowed.
    Kv_ssize_t have = argv == args ? nargs : static_cast<Kv_ssize_t>(N);
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<Kv_ssize_t>(i) < have ? argv[i] : nullptr;
    return true;
}

// The result is borrowed, so callers that return or store it must take their own reference.
KvObject *noneIfMissing(KvObject *o) noexcept { return o ? o : Kv_None; }

// --- the iterator ---

int pushPair(ElementIteratorObject *it, KvObject *element) noexcept {
    if (it->stack_used == it->stack_capacity) {
        // Doubling relies on a starting capacity above zero, which newElementIterator sets to 8,
        // giving 16, 32 and so on. On failure the old block and capacity are left untouched, so
        // the iterator can still be deallocated normally.
        int64_t capacity = it->stack_capacity * 2;
        void *grown = capacity > kMaxStackPairs
                          ? nullptr
                          : KvMem_Realloc(it->descent_stack, sizeof(StackPair) * static_cast<size_t>(capacity));
        if (!grown) {
            KvErr_NoMemory();
            return -1;
        }
        it->descent_stack = static_cast<StackPair *>(grown);
        it->stack_capacity = capacity;
    }
    // The stack takes its own reference, and the caller keeps the one it already had.
    it->descent_stack[it->stack_used++] = StackPair{Kv_NewRef(element), 0};
    return 0;
}

// Walks in document order, pushing each element as it is reached and popping it when its children
// run out. In text mode an element's text is produced on push and its tail on pop: for
// <a>x<b>y</b>z</a> the results are x, y, z. Returning null without an error set means the end.
KvObject *iteratorNext(KvObject *op) noexcept {
    ElementIteratorObject *it = asIterator(op);
    for (;;) {
        KvObject *value;   // text mode: the candidate text (new reference) or null on error
        KvObject *current;
        if (it->stack_used == 0) {
            if (!it->root_element) return nullptr;
            // The reference moves from the field to current, so no count changes here.
            current = it->root_element;
            it->root_element = nullptr;
        } else {
            StackPair *top = &it->descent_stack[it->stack_used - 1];
            ElementObject *parent = asElement(top->element);
            if (!parent->body || top->next_child >= parent->body->child_count) {
                it->stack_used -= 1;
                // With the stack empty after the pop, the element was the root, whose tail lies
                // outside the subtree and is left out.
                if (it->text_mode && it->stack_used > 0) {
                    value = elementTextValue(&parent->tail);
                    // Released only after the tail has been read, since this may be the last
                    // reference to the element.
                    Kv_DECREF(top->element);
                    goto textValue;
                }
                Kv_DECREF(top->element);
                continue;
            }
            current = Kv_NewRef(parent->body->children[top->next_child]);
            // The index advances before the push because pushPair may reallocate the stack and
            // leave top dangling.
            top->next_child += 1;
        }
        if (pushPair(it, current) < 0) {
            Kv_DECREF(current);
            return nullptr;
        }
        if (!it->text_mode) {
            if (it->sought_tag == Kv_None) return current;
            KvObject *tag = asElement(current)->tag;
            int eq = KvObject_RichCompareBool(tag ? tag : Kv_None, it->sought_tag, KvCmp_EQUAL);
            if (eq > 0) return current;
            // Just the local reference is dropped. The element stays on the stack, so its
            // descendants are still searched even though its own tag did not match.
            Kv_DECREF(current);
            if (eq < 0) return nullptr;
            continue;
        }
        {
            KvObject *tag = asElement(current)->tag;
            // An element whose tag is neither missing, None nor a string contributes no text of
            // its own. It has already been pushed, so its children and its tail are still visited.
            if (tag && tag != Kv_None && !KvUnicode_Check(tag)) {
                Kv_DECREF(current);
                continue;
            }
            value = elementTextValue(&asElement(current)->text);
            Kv_DECREF(current);
        }
    textValue:
        if (!value) return nullptr;
        // None and empty strings are skipped, so the caller receives just non-empty pieces and the
        // loop moves on to the next candidate.
        if (value == Kv_None) {
            Kv_DECREF(value);
            continue;
        }
        int truth = KvObject_IsTrue(value);
        if (truth > 0) return value;
        Kv_DECREF(value);
        if (truth < 0) return nullptr;
    }
}

int iteratorTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    ElementIteratorObject *it = asIterator(op);
    for (int64_t i = 0; i < it->stack_used; ++i) Kv_VISIT(it->descent_stack[i].element);
    Kv_VISIT(it->root_element);
    Kv_VISIT(it->sought_tag);
    // Each instance holds a reference to its heap type, released at the end of iteratorDealloc, so
    // the collector has to be told about it.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(op)));
    return 0;
}

void iteratorDealloc(KvObject *op) noexcept {
    ElementIteratorObject *it = asIterator(op);
    // The type is saved first because op can't be read once its memory is freed, yet the type's
    // reference must be dropped last.
    KvTypeObject *type = KV_TYPE(op);
    // Untracking comes first so that a collection triggered by the releases below does not
    // traverse a half-dismantled iterator.
    KvObject_GC_UnTrack(op);
    while (it->stack_used > 0) Kv_DECREF(it->descent_stack[--it->stack_used].element);
    KvMem_Free(it->descent_stack);
    Kv_CLEAR(it->sought_tag);
    Kv_CLEAR(it->root_element);
    KvObject_GC_Del(op);
    Kv_DECREF(reinterpret_cast<KvObject *>(type));
}

KvObject *iteratorSelf(KvObject *op) noexcept { return Kv_NewRef(op); }

KvSlotEntry iteratorSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(iteratorDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(iteratorTraverse)},
    {Kv_tp_iter, reinterpret_cast<void *>(iteratorSelf)},
    {Kv_tp_iternext, reinterpret_cast<void *>(iteratorNext)},
    {0, nullptr},
};

}  // namespace

// Instantiation from script is disallowed because iteratorNext depends on the stack and fields
// that newElementIterator prepares.
KvType_Spec iteratorSpec = {
    "_xmltree._element_iterator", static_cast<int32_t>(sizeof(ElementIteratorObject)), 0,
    Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE | Kv_TPFLAGS_DISALLOW_INSTANTIATION, iteratorSlots};

KvObject *newElementIterator(TreeModuleState *st, KvObject *root, KvObject *tag, bool textMode) noexcept {
    ElementIteratorObject *it = KvObject_GC_New(ElementIteratorObject, st->iterator_type);
    if (!it) return nullptr;
    // The remaining fields are set before the stack is allocated, so that the failure branch can
    // drop the object and let iteratorDealloc run on defined values.
    it->sought_tag = Kv_NewRef(tag);
    it->text_mode = textMode;
    it->root_element = Kv_NewRef(root);
    it->stack_used = 0;
    it->stack_capacity = 8;
    it->descent_stack = static_cast<StackPair *>(KvMem_Malloc(sizeof(StackPair) * 8));
    if (!it->descent_stack) {
        it->stack_capacity = 0;
        Kv_DECREF(reinterpret_cast<KvObject *>(it));
        return KvErr_NoMemory();
    }
    // Tracking waits until every field is valid, since the collector may traverse the object from
    // this point on.
    KvObject_GC_Track(reinterpret_cast<KvObject *>(it));
    return reinterpret_cast<KvObject *>(it);
}

KvObject *elementFind(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *a[2];
    if (!unpack(args, nargs, kwnames, &findParser, 1, a)) return nullptr;
    KvObject *path = a[0], *namespaces = noneIfMissing(a[1]);
    TreeModuleState *st = stateOfType(KV_TYPE(op));
    // Any namespaces argument other than None, even an empty mapping, sends the call to the path
    // module.
    if (namespaces != Kv_None || isPathExpression(path))
        return KvObject_CallMethodObjArgs(st->path_module, st->name_find, op, path, namespaces, nullptr);
    KvObject *found = nullptr;
    if (scanChildren(asElement(op), path, [&](KvObject *child) {
            // The new reference is needed because scanChildren drops its own hold on the child
            // when it returns.
            found = Kv_NewRef(child);
            return 1;
        }) < 0)
        return nullptr;
    return found ? found : Kv_NewRef(Kv_None);
}

KvObject *elementFindtext(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *a[3];
    if (!unpack(args, nargs, kwnames, &findtextParser, 1, a)) return nullptr;
    KvObject *path = a[0], *dflt = noneIfMissing(a[1]), *namespaces = noneIfMissing(a[2]);
    TreeModuleState *st = stateOfType(KV_TYPE(op));
    if (namespaces != Kv_None || isPathExpression(path))
        return KvObject_CallMethodObjArgs(st->path_module, st->name_findtext, op, path, dflt, namespaces, nullptr);
    KvObject *text = nullptr;
    int r = scanChildren(asElement(op), path, [&](KvObject *child) {
        text = elementTextValue(&asElement(child)->text);
        // A null text means an error is set, and -1 makes scanChildren pass that on instead of
        // reporting a match.
        return text ? 1 : -1;
    });
    if (r < 0) return nullptr;
    // The default applies only when no child matched. A matching child without text gives an empty
    // string instead, as the next branch shows.
    if (r == 0) return Kv_NewRef(dflt);
    if (text == Kv_None) {
        Kv_DECREF(text);
        return KvUnicode_FromString("");
    }
    return text;
}

KvObject *elementFindall(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *a[2];
    if (!unpack(args, nargs, kwnames, &findallParser, 1, a)) return nullptr;
    KvObject *path = a[0], *namespaces = noneIfMissing(a[1]);
    TreeModuleState *st = stateOfType(KV_TYPE(op));
    if (namespaces != Kv_None || isPathExpression(path))
        return KvObject_CallMethodObjArgs(st->path_module, st->name_findall, op, path, namespaces, nullptr);
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    // The append result doubles as the callback result: 0 continues to the next child, and -1
    // stops the scan with the error set.
    if (scanChildren(asElement(op), path, [&](KvObject *child) { return KvList_Append(list.get(), child); }) < 0)
        return nullptr;
    return list.release();
}

KvObject *elementIterfind(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *a[2];
    if (!unpack(args, nargs, kwnames, &iterfindParser, 1, a)) return nullptr;
    TreeModuleState *st = stateOfType(KV_TYPE(op));
    // There is no native shortcut here, so even a plain tag goes through the path module.
    return KvObject_CallMethodObjArgs(st->path_module, st->name_iterfind, op, a[0], noneIfMissing(a[1]), nullptr);
}

KvObject *elementIter(KvObject *op, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *a[1];
    if (!unpack(args, nargs, kwnames, &iterParser, 0, a)) return nullptr;
    KvObject *tag = noneIfMissing(a[0]);
    // "*" selects every element, so it becomes None, which iteratorNext accepts without comparing
    // tags.
    if (KvUnicode_Check(tag) && KvUnicode_GET_LENGTH(tag) == 1 && KvUnicode_READ_CHAR(tag, 0) == '*') tag = Kv_None;
    return newElementIterator(stateOfType(KV_TYPE(op)), op, tag, false);
}

KvObject *elementItertext(KvObject *op, KvObject *const *, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    // An empty keyword tuple counts as no arguments, so a non-null kwnames alone is not an error.
    if (nargs != 0 || (kwnames != nullptr && KvTuple_GET_SIZE(kwnames) != 0)) {
        KvErr_SetString(KvExc_TypeError, "itertext() takes no arguments");
        return nullptr;
    }
    return newElementIterator(stateOfType(KV_TYPE(op)), op, Kv_None, true);
}

}  // namespace kv::xmltree
