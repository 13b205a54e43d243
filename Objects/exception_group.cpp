// Objects/exception_group.cpp: exception groups: construction with its class choice, str
// and repr, derive/split/subgroup, and the exception an except* statement re-raises.
// Invariant: a group's `exceptions` is a non-empty tuple of exception instances.

#include "internal/typing.h"
#include "internal/exc_slots.h"

#include <cstddef>
#include <cstring>

#include "abstract.h"
#include "dictobject.h"
#include "errors.h"
#include "listobject.h"
#include "longobject.h"
#include "modsupport.h"
#include "objectops.h"
#include "tupleobject.h"
#include "typeobject.h"
#include "unicodeobject.h"
#include "internal/errors.h"
#include "internal/ref.h"
#include "internal/state.h"

namespace kv {
namespace {

using EG = KvBaseExceptionGroupObject;

// Nesting deeper than this is refused instead of exhausting the native stack.
constexpr int kMaxGroupDepth = 1000;

EG *asGroup(KvObject *o) noexcept { return reinterpret_cast<EG *>(o); }
KvTypeObject *baseGroupType() noexcept { return reinterpret_cast<KvTypeObject *>(KvExc_BaseExceptionGroup); }

bool isGroup(KvObject *o) noexcept { return KvType_IsSubtype(KV_TYPE(o), baseGroupType()) != 0; }

// Depth is 0 for the outermost group and grows by one per nested group. Leaves return before this
// check, so groups at depths 0 to 999 are walked and one at depth 1000 raises RecursionError.
// `where` is appended directly to the message, so it must bring its own leading space.
bool tooDeep(int depth, const char *where) noexcept {
    if (depth < kMaxGroupDepth) return false;
    KvErr_Format(KvExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return true;
}

// ---- matching ------------------------------------------------------------------------

enum class MatcherKind { ByType, ByPredicate, ByLeafIds };

// Checks the argument of split() and subgroup() before any walking starts. On false a TypeError is
// set and *kind is left unwritten. ByLeafIds is not produced here: _KvExc_BuildReraiseStarGroup
// passes it to splitRecursive itself.
bool matcherKind(KvObject *value, MatcherKind *kind) noexcept {
    // Classes are callable too, so they are kept out of this branch; otherwise ValueError would be
    // called as a predicate instead of being compared as a type.
    if (KvCallable_Check(value) && !KvType_Check(value)) {
        *kind = MatcherKind::ByPredicate;
        return true;
    }
    if (KvExceptionClass_Check(value)) {
        *kind = MatcherKind::ByType;
        return true;
    }
    if (KvTuple_CheckExact(value)) {
        for (Kv_ssize_t i = 0; i < KvTuple_GET_SIZE(value); i++) {
            if (!KvExceptionClass_Check(KvTuple_GET_ITEM(value, i))) goto bad;
        }
        *kind = MatcherKind::ByType;
        return true;
    }
bad:
    KvErr_SetString(KvExc_TypeError,
                    "expected an exception type, a tuple of exception types, or a callable (other than a class)");
    return false;
}

// Keys a leaf by its address, so two exceptions with equal arguments stay distinct. The key holds
// no reference: it identifies the leaf just as long as the exception stays alive.
KvObject *leafKey(KvObject *exc) noexcept {
    return KvLong_FromSsize_t(static_cast<Kv_ssize_t>(reinterpret_cast<uintptr_t>(exc)));
}

// 1, 0, or -1 with an error.
int matches(KvObject *exc, MatcherKind kind, KvObject *value) noexcept {
    switch (kind) {
    case MatcherKind::ByType:
        return KvErr_GivenExceptionMatches(exc, value);
    case MatcherKind::ByPredicate: {
        // Called for groups as well as leaves, outermost first, so a predicate can accept a whole
        // group. A raising call or a failing truth test yields -1, which stops the split.
        kv::Ref r{KvObject_CallOneArg(value, exc)};
        if (!r) return -1;
        return KvObject_IsTrue(r.get());
    }
    case MatcherKind::ByLeafIds: {
        // Answering 0 for a group makes splitRecursive go down to its leaves, so the nesting is
        // rebuilt around just the leaves whose ids were collected.
        if (isGroup(exc)) return 0;
        kv::Ref key{leafKey(exc)};
        if (!key) return -1;
        KvObject *found = nullptr;
        int r = KvDict_GetItemRef(value, key.get(), &found);
        Kv_XDECREF(found);
        return r;
    }
    }
    return 0;
}

// ---- split ---------------------------------------------------------------------------

// A group shaped like `group` holding `items` (a list), or null without an error when the
// list is empty. Copies the group's traceback, context, cause and notes.
int subset(KvObject *group, KvObject *items, KvObject **out) noexcept {
    *out = nullptr;
    if (KvList_GET_SIZE(items) == 0) return 0;
    // Everything kept: the group itself, not a copy.
    KvObject *own = asGroup(group)->excs;
    // Compares by pointer and order. Splitting [A, B] where both match gives items [A, B] and
    // returns the group itself with a new reference. If B were a nested group that lost a leaf,
    // its rebuilt copy would be a different object, so the outer group is rebuilt too.
    if (own && KvList_GET_SIZE(items) == KvTuple_GET_SIZE(own)) {
        bool same = true;
        for (Kv_ssize_t i = 0; same && i < KvTuple_GET_SIZE(own); i++)
            same = KvList_GET_ITEM(items, i) == KvTuple_GET_ITEM(own, i);
        if (same) {
            *out = Kv_NEWREF(group);
            return 0;
        }
    }
    kv::Ref name{KvUnicode_FromString("derive")};
    if (!name) return -1;
    // Found by attribute lookup, not by calling groupDerive, so a subclass that overrides derive
    // decides what class its parts have.
    kv::Ref derive{KvObject_GetAttr(group, name.get())};
    if (!derive) return -1;
    kv::Ref eg{KvObject_CallOneArg(derive.get(), items)};
    if (!eg) return -1;
    if (!KvExceptionInstance_Check(eg.get()) || !isGroup(eg.get())) {
        KvErr_SetString(KvExc_TypeError, "derive must return an instance of BaseExceptionGroup");
        return -1;
    }
    EG *g = asGroup(group);
    // KvException_SetTraceback refuses null with a TypeError, so a group without a traceback
    // passes None, which clears the field.
    if (KvException_SetTraceback(eg.get(), g->traceback ? g->traceback : Kv_None) < 0) return -1;
    // The context and cause setters take over the reference they are given, hence a new one for
    // each; a null simply leaves the field empty.
    KvException_SetContext(eg.get(), Kv_XNEWREF(g->context));
    KvException_SetCause(eg.get(), Kv_XNEWREF(g->cause));
    kv::Ref notesName{KvUnicode_FromString("__notes__")};
    if (!notesName) return -1;
    KvObject *notes = nullptr;
    if (KvObject_GetOptionalAttr(group, notesName.get(), &notes) < 0) return -1;
    kv::Ref notesHold{notes};
    if (notes && KvSequence_Check(notes)) {
        // Each part gets its own list, so a note added to one part later does not appear on the
        // original or on the other part. A `__notes__` that is not a sequence is left out without
        // an error.
        kv::Ref copy{KvSequence_List(notes)};
        if (!copy || KvObject_SetAttr(eg.get(), notesName.get(), copy.get()) < 0) return -1;
    }
    *out = eg.release();
    return 0;
}

// Owns both halves of a split. An empty match means nothing matched; an empty rest means nothing
// was left over or the caller passed buildRest as false.
struct SplitResult {
    kv::Ref match;
    kv::Ref rest;
};

// Tests the node itself first, then rebuilds from the children's results on the way back up. For
// G[V1, H[T1, V2]] split by ValueError, V1 goes to match and T1 to rest; H yields H'[V2] and
// H''[T1]; G then yields G'[V1, H'[V2]] and G''[H''[T1]].
int splitRecursive(KvObject *exc, MatcherKind kind, KvObject *value, bool buildRest, SplitResult &out,
                   int depth) noexcept {
    int m = matches(exc, kind, value);
    if (m < 0) return -1;
    if (m) {
        out.match = kv::Ref::borrow(exc);
        return 0;
    }
    if (!isGroup(exc)) {
        if (buildRest) out.rest = kv::Ref::borrow(exc);
        return 0;
    }
    if (tooDeep(depth, " in exceptiongroup_split_recursive")) return -1;
    kv::Ref matchList{KvList_New(0)};
    kv::Ref restList{buildRest ? KvList_New(0) : nullptr};
    if (!matchList || (buildRest && !restList)) return -1;
    // A group made without its constructor (BaseException.__new__) has no exceptions.
    KvObject *excs = asGroup(exc)->excs;
    Kv_ssize_t count = excs ? KvTuple_GET_SIZE(excs) : 0;
    for (Kv_ssize_t i = 0; i < count; i++) {
        SplitResult part;
        if (splitRecursive(KvTuple_GET_ITEM(excs, i), kind, value, buildRest, part, depth + 1) < 0) return -1;
        if (part.match && KvList_Append(matchList.get(), part.match.get()) < 0) return -1;
        if (buildRest && part.rest && KvList_Append(restList.get(), part.rest.get()) < 0) return -1;
    }
    KvObject *g = nullptr;
    if (subset(exc, matchList.get(), &g) < 0) return -1;
    out.match.reset(g);
    if (buildRest) {
        // subset() clears g before anything else, so the pointer already handed to out.match is
        // not taken a second time when restList is empty.
        if (subset(exc, restList.get(), &g) < 0) return -1;
        out.rest.reset(g);
    }
    return 0;
}

KvObject *orNone(kv::Ref &r) noexcept { return r ? r.release() : Kv_NEWREF(Kv_None); }

KvObject *groupSplit(KvObject *self, KvObject *matcher) noexcept {
    MatcherKind kind;
    if (!matcherKind(matcher, &kind)) return nullptr;
    SplitResult r;
    if (splitRecursive(self, kind, matcher, true, r, 0) < 0) return nullptr;
    KvObject *match = orNone(r.match);
    KvObject *rest = orNone(r.rest);
    return _KvTuple_FromPairSteal(match, rest);
}

KvObject *groupSubgroup(KvObject *self, KvObject *matcher) noexcept {
    MatcherKind kind;
    if (!matcherKind(matcher, &kind)) return nullptr;
    SplitResult r;
    // Without the rest half no leftover lists are built and derive is not called for them.
    if (splitRecursive(self, kind, matcher, false, r, 0) < 0) return nullptr;
    return orNone(r.match);
}

KvObject *groupDerive(KvObject *self, KvObject *excs) noexcept {
    KvObject *msg = asGroup(self)->msg;
    // Builds through BaseExceptionGroup, so exceptionGroupNew chooses the class from the items: a
    // subclass that does not override derive gets plain groups back from split().
    kv::Ref args{KvTuple_Pack(2, msg ? msg : Kv_None, excs)};
    if (!args) return nullptr;
    return KvObject_Call(KvExc_BaseExceptionGroup, args.get(), nullptr);
}

// ---- re-raising after except* ---------------------------------------------------------

int collectLeafIds(KvObject *exc, KvObject *ids, int depth) noexcept {
    if (exc == Kv_None) return 0;
    if (!isGroup(exc)) {
        kv::Ref key{leafKey(exc)};
        // The dict serves as a set: a leaf reachable through two groups lands on the same key.
        return key ? KvDict_SetItem(ids, key.get(), Kv_None) : -1;
    }
    if (tooDeep(depth, " in collect_exception_group_leaf_ids")) return -1;
    KvObject *excs = asGroup(exc)->excs;
    Kv_ssize_t count = excs ? KvTuple_GET_SIZE(excs) : 0;
    for (Kv_ssize_t i = 0; i < count; i++) {
        if (collectLeafIds(KvTuple_GET_ITEM(excs, i), ids, depth + 1) < 0) return -1;
    }
    return 0;
}

// Compares pointers, not contents. _KvExc_BuildReraiseStarGroup takes an exception that shares all
// three with the original as a re-raised part of it, which holds for groups from subset() because
// they carry these fields over.
bool sameMetadata(KvObject *a, KvObject *b) noexcept {
    auto *x = reinterpret_cast<KvBaseExceptionObject *>(a);
    auto *y = reinterpret_cast<KvBaseExceptionObject *>(b);
    return x->traceback == y->traceback && x->cause == y->cause && x->context == y->context;
}

}  // namespace

// ---- slots -------------------------------------------------------------------------------

KvObject *exceptionGroupNew(KvTypeObject *type, KvObject *args, KvObject *kwds) noexcept {
    KvObject *message = nullptr, *excs = nullptr;
    if (!KvArg_ParseTuple(args, "UO:BaseExceptionGroup.__new__", &message, &excs)) return nullptr;
    if (!KvSequence_Check(excs)) {
        KvErr_SetString(KvExc_TypeError, "second argument (exceptions) must be a sequence");
        return nullptr;
    }
    kv::Ref savedRepr;
    if (!KvType_FastSubclass(KV_TYPE(excs), Kv_TPFLAGS_LIST_SUBCLASS | Kv_TPFLAGS_TUPLE_SUBCLASS)) {
        // Taken now, so that later changes of the sequence do not alter the repr.
        savedRepr.reset(KvObject_Repr(excs));
        if (!savedRepr) return nullptr;
    }
    kv::Ref tuple{KvSequence_Tuple(excs)};
    if (!tuple) return nullptr;
    Kv_ssize_t n = KvTuple_GET_SIZE(tuple.get());
    if (n == 0) {
        KvErr_SetString(KvExc_ValueError, "second argument (exceptions) must be a non-empty sequence");
        return nullptr;
    }
    bool nestsBase = false;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *item = KvTuple_GET_ITEM(tuple.get(), i);
        if (!KvExceptionInstance_Check(item)) {
            KvErr_Format(KvExc_ValueError, "Item %zd of second argument (exceptions) is not an exception", i);
            return nullptr;
        }
        int isExc = KvObject_IsInstance(item, KvExc_Exception);
        if (isExc < 0) return nullptr;
        if (!isExc) nestsBase = true;
    }
    KvThreadState *tstate = _KvThreadState_GET();
    // Null until _KvExc_RegisterInBuiltins has made ExceptionGroup; before that BaseExceptionGroup
    // is not swapped.
    KvObject *group = tstate ? tstate->interp->exc_state.exception_group_type : nullptr;
    KvTypeObject *cls = type;
    // Class choice: BaseExceptionGroup("m", [ValueError()]) becomes an ExceptionGroup, while a
    // KeyboardInterrupt among the items keeps it a BaseExceptionGroup. ExceptionGroup itself
    // refuses such an item, and so does another subclass that derives from Exception; the
    // remaining subclasses take both kinds.
    if (cls == baseGroupType()) {
        if (!nestsBase && group) cls = reinterpret_cast<KvTypeObject *>(group);
    } else if (reinterpret_cast<KvObject *>(cls) == group) {
        if (nestsBase) {
            KvErr_SetString(KvExc_TypeError, "Cannot nest BaseExceptions in an ExceptionGroup");
            return nullptr;
        }
    } else if (nestsBase) {
        int sub = KvObject_IsSubclass(reinterpret_cast<KvObject *>(cls), KvExc_Exception);
        if (sub < 0) return nullptr;
        if (sub) {
            KvErr_Format(KvExc_TypeError, "Cannot nest BaseExceptions in '%.200s'", cls->tp_name);
            return nullptr;
        }
    }
    KvObject *self = excBaseNew(cls, args, nullptr);
    if (!self) return nullptr;
    EG *g = asGroup(self);
    g->msg = Kv_NEWREF(message);
    g->excs = tuple.release();
    g->excs_str = savedRepr.release();
    return self;
}

KvObject *exceptionGroupStr(KvObject *self) noexcept {
    EG *g = asGroup(self);
    Kv_ssize_t n = g->excs ? KvTuple_GET_SIZE(g->excs) : 0;
    // Counts direct children, so a nested group adds one whatever it holds: "m (1 sub-exception)",
    // "m (2 sub-exceptions)".
    return KvUnicode_FromFormat("%S (%zd sub-exception%s)", g->msg ? g->msg : Kv_None, n, n > 1 ? "s" : "");
}

KvObject *exceptionGroupRepr(KvObject *self) noexcept {
    EG *g = asGroup(self);
    const char *name = KV_TYPE(self)->tp_name;
    if (const char *dot = std::strrchr(name, '.')) name = dot + 1;
    kv::Ref excsRepr;
    if (g->excs_str) {
        excsRepr = kv::Ref::borrow(g->excs_str);
    } else {
        KvObject *args = g->args;
        // Shows the children in the brackets the caller used, square for a list and round for a
        // tuple. The text comes from excs, not from args, since the caller's list may have changed
        // meanwhile. args is assignable, so its size is checked before item 1 is read.
        if (args && KvTuple_GET_SIZE(args) == 2 && KvList_Check(KvTuple_GET_ITEM(args, 1))) {
            kv::Ref list{KvSequence_List(g->excs)};
            if (!list) return nullptr;
            excsRepr.reset(KvObject_Repr(list.get()));
        } else {
            excsRepr.reset(KvObject_Repr(g->excs ? g->excs : Kv_None));
        }
        if (!excsRepr) return nullptr;
    }
    return KvUnicode_FromFormat("%s(%R, %U)", name, g->msg ? g->msg : Kv_None, excsRepr.get());
}

KvMemberEntry exceptionGroupMembers[] = {
    {"message", Kv_T_OBJREF_OR_NONE, offsetof(EG, msg), Kv_READONLY, "exception message"},
    {"exceptions", Kv_T_OBJREF_OR_NONE, offsetof(EG, excs), Kv_READONLY, "nested exceptions"},
    {nullptr, 0, 0, 0, nullptr},
};

KvMethodEntry exceptionGroupMethods[] = {
    {"derive", KV_CFUNC(groupDerive), METH_ONEARG, nullptr},
    {"split", KV_CFUNC(groupSplit), METH_ONEARG, nullptr},
    {"subgroup", KV_CFUNC(groupSubgroup), METH_ONEARG, nullptr},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "__class_getitem__($cls, item, /)\n--\n\n"
     "Exception groups are generic over the type of their contained exceptions"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kv

extern "C" {

KvObject *_KvExc_CreateExceptionGroup(const char *msg, KvObject *excs) KV_NOEXCEPT {
    kv::Ref message{KvUnicode_FromString(msg)};
    if (!message) return nullptr;
    kv::Ref args{KvTuple_Pack(2, message.get(), excs)};
    if (!args) return nullptr;
    return KvObject_Call(KvExc_BaseExceptionGroup, args.get(), nullptr);
}

// excs may hold None, newly raised exceptions and parts of orig that go on unhandled. None as the
// result means there is nothing left to raise. Expects checked arguments, as
// KvUnstable_Exc_PrepReraiseStar ensures.
KvObject *_KvExc_BuildReraiseStarGroup(KvObject *orig, KvObject *excs) KV_NOEXCEPT {
    Kv_ssize_t n = KvList_GET_SIZE(excs);
    if (n == 0) Kv_RETURN_NONE;
    // A plain exception was caught and wrapped: only one clause can have run.
    if (!kv::isGroup(orig)) return Kv_NEWREF(KvList_GET_ITEM(excs, 0));
    kv::Ref raised{KvList_New(0)};
    kv::Ref reraised{KvList_New(0)};
    if (!raised || !reraised) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *e = KvList_GET_ITEM(excs, i);
        if (e == Kv_None) continue;
        KvObject *into = kv::sameMetadata(e, orig) ? reraised.get() : raised.get();
        if (KvList_Append(into, e) < 0) return nullptr;
    }
    kv::Ref ids{KvDict_New()};
    if (!ids) return nullptr;
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(reraised.get()); i++) {
        if (kv::collectLeafIds(KvList_GET_ITEM(reraised.get(), i), ids.get(), 0) < 0) return nullptr;
    }
    kv::SplitResult split;
    // Projects the surviving leaves back onto orig, so separate parts merge into its old shape.
    // With orig G[A, H[B, C]] and re-raised parts G[A] and G[H[C]], the ids are those of A and C
    // and the result is G[A, H[C]].
    if (kv::splitRecursive(orig, kv::MatcherKind::ByLeafIds, ids.get(), false, split, 0) < 0) return nullptr;
    if (KvList_GET_SIZE(raised.get()) == 0) return kv::orNone(split.match);
    if (split.match && KvList_Append(raised.get(), split.match.get()) < 0) return nullptr;
    if (KvList_GET_SIZE(raised.get()) == 1) return Kv_NEWREF(KvList_GET_ITEM(raised.get(), 0));
    return _KvExc_CreateExceptionGroup("", raised.get());
}

KvObject *KvUnstable_Exc_PrepReraiseStar(KvObject *orig, KvObject *excs) KV_NOEXCEPT {
    if (!orig || !KvExceptionInstance_Check(orig)) {
        KvErr_SetString(KvExc_TypeError, "orig must be an exception instance");
        return nullptr;
    }
    if (!excs || !KvList_Check(excs)) {
        KvErr_SetString(KvExc_TypeError, "excs must be a list of exception instances");
        return nullptr;
    }
    for (Kv_ssize_t i = 0; i < KvList_GET_SIZE(excs); i++) {
        KvObject *e = KvList_GET_ITEM(excs, i);
        if (e != Kv_None && !KvExceptionInstance_Check(e)) {
            KvErr_Format(KvExc_TypeError, "item %zd of excs is not an exception", i);
            return nullptr;
        }
    }
    // An exception that was never raised can have null traceback, cause and context; against an
    // equally bare orig, sameMetadata() would count a new exception as re-raised.
    if (!reinterpret_cast<KvBaseExceptionObject *>(orig)->traceback) {
        KvErr_SetString(KvExc_ValueError, "orig must be a raised exception");
        return nullptr;
    }
    return _KvExc_BuildReraiseStarGroup(orig, excs);
}

}  // extern "C"
