// Modules/_xmltree/xmltree_internal.h: what the parts of the _xmltree extension share: the module
// state, the element record with its lazily made body, the text/tail form with a pending join,
// and the tree builder's steps that the XML parser calls directly.
#ifndef KV_XMLTREE_INTERNAL_H
#define KV_XMLTREE_INTERNAL_H

#include "Kavrel.h"
#include "internal/ref.h"
#include "../kvexpat/expat_capi.h"

#include <stdint.h>

namespace kv::xmltree {

struct TreeModuleState {
    KvObject *parse_error;
    KvObject *deepcopy_func;
    KvObject *path_module;
    KvObject *comment_factory;
    KvObject *pi_factory;
    KvObject *name_text;
    KvObject *name_tail;
    KvObject *name_append;
    KvObject *name_find;
    KvObject *name_findtext;
    KvObject *name_findall;
    KvObject *name_iterfind;
    KvObject *name_doctype;
    KvTypeObject *element_type;
    KvTypeObject *iterator_type;
    KvTypeObject *builder_type;
    KvTypeObject *parser_type;
    KvObject *expat_capsule;
    const ExpatApiTable *expat_api;   // borrowed from the capsule, valid while it is held
};

constexpr int kInlineChildren = 4;

struct ElementBody {
    KvObject *attrib;          // dict, frozendict or a subclass; null until needed
    int64_t child_count;
    int64_t capacity;
    KvObject **children;       // inline_slots until the array first outgrows them
    KvObject *inline_slots[kInlineChildren];
};

struct ElementObject {
    KvObject ob_base;
    KvObject *tag;
    KvObject *text;            // low bit set: a list of str pieces still to be joined
    KvObject *tail;            // the same
    ElementBody *body;
    KvObject *weakreflist;
};

// --- the pending-join bit of text and tail ---
inline KvObject *untagged(KvObject *field) noexcept {
    return reinterpret_cast<KvObject *>(reinterpret_cast<uintptr_t>(field) & ~uintptr_t{1});
}
inline bool joinPending(KvObject *field) noexcept { return reinterpret_cast<uintptr_t>(field) & 1; }
inline KvObject *tagged(KvObject *obj, bool pending) noexcept {
    return reinterpret_cast<KvObject *>(reinterpret_cast<uintptr_t>(obj) | (pending ? 1 : 0));
}
/// The object a text or tail field holds, flag stripped; None once the collector cleared it.
inline KvObject *fieldObject(KvObject *field) noexcept {
    KvObject *obj = untagged(field);
    return obj ? obj : Kv_None;
}

/// Item i of the exact list or tuple KvSequence_Fast returned (borrowed).
inline KvObject *fastItem(KvObject *seq, Kv_ssize_t i) noexcept {
    return KvList_CheckExact(seq) ? KvList_GET_ITEM(seq, i) : KvTuple_GET_ITEM(seq, i);
}

inline ElementObject *asElement(KvObject *op) noexcept { return reinterpret_cast<ElementObject *>(op); }

extern KvModuleDef moduleDef;
extern KvType_Spec elementSpec;
extern KvType_Spec iteratorSpec;
extern KvType_Spec builderSpec;
extern KvType_Spec parserSpec;

/// The module state reached from one of the module's types (or a subclass).
TreeModuleState *stateOfType(KvTypeObject *type) noexcept;

/// True for an instance of the module's Element type or of a subclass.
inline bool isElement(TreeModuleState *st, KvObject *op) noexcept {
    return KV_TYPE(op) == st->element_type || KvType_IsSubtype(KV_TYPE(op), st->element_type);
}
/// A dict, a frozendict, or a subclass of either.
bool isDictOrFrozen(KvObject *op) noexcept;

/// The value of a text or tail field, joining pending pieces first (and storing the result).
/// New reference, or null with the error set.
KvObject *elementTextValue(KvObject **field) noexcept;
/// A new element with `tag` and `attrib` (either may be borrowed; attrib null or an empty exact
/// dict means none). New reference or null.
KvObject *newElement(TreeModuleState *st, KvObject *tag, KvObject *attrib) noexcept;
/// Appends `child` (checked to be an Element). 0, or -1 with the error set.
int appendChild(TreeModuleState *st, ElementObject *self, KvObject *child) noexcept;
/// Room for `extra` more children, creating the body when missing. 0, or -1 with MemoryError.
int reserveChildren(ElementObject *self, int64_t extra) noexcept;
/// The subtree iterator of `iter` (tag may be None) or `itertext`. New reference or null.
KvObject *newElementIterator(TreeModuleState *st, KvObject *root, KvObject *tag, bool textMode) noexcept;

// --- the tree builder's steps (new reference or null; may run Kavrel code) ---
struct TreeBuilderObject;
KvObject *builderStart(TreeBuilderObject *self, KvObject *tag, KvObject *attrs) noexcept;
int builderData(TreeBuilderObject *self, KvObject *data) noexcept;
KvObject *builderEnd(TreeBuilderObject *self) noexcept;
KvObject *builderComment(TreeBuilderObject *self, KvObject *text) noexcept;
KvObject *builderPi(TreeBuilderObject *self, KvObject *target, KvObject *text) noexcept;
/// The builder's root (new reference, None when nothing was built).
KvObject *builderRoot(TreeBuilderObject *self) noexcept;
/// Whether the builder inserts processing instructions into the tree.
bool builderInsertsPis(TreeBuilderObject *self) noexcept;

}  // namespace kv::xmltree

#endif
