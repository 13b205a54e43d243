// Modules/_sre/sre_match.cpp: re.Match (the spans of one match, its text sliced only on
// request), _sre.SRE_Scanner (a match state stepped forward one match at a time) and
// _sre.SRE_Template (a compiled replacement: literals between group references).

#include <cstddef>
#include <cstring>

#include "internal/typing.h"
#include "internal/dict.h"
#include "internal/method_args.h"
#include "internal/ref.h"
#include "sre_objects.h"
#include "structmember.h"

namespace kv::sre {
namespace {

// Text of the SystemError that regex_match_from_state raises when a group's end mark lies before
// its start mark.
constexpr const char kBadSpan[] = "The span of capturing group is wrong, please report a bug for the re module.";

// ---- match objects ---------------------------------------------------------------------

/// The group number a key names; -1 with IndexError (or the lookup's error) set.
Kv_ssize_t groupIndex(MatchObject *m, KvObject *key) noexcept {
    // A null key stands for an omitted argument and means group 0, the whole match; spanArg relies
    // on this when start, end or span is called without one.
    if (!key) return 0;
    // The number alone cannot say whether the key was resolved, because -1 is also a value a
    // caller may pass; named records that separately.
    Kv_ssize_t i = -1;
    bool named = false;
    // A key usable as an index is taken as a group number and is not looked up among the names.
    if (KvIndex_Check(key)) {
        i = KvNumber_AsSsize_t(key, nullptr);
        // With an error pending, -1 is a failed conversion and that error stands. Without one it
        // is the caller's own -1, which the range check below turns into IndexError.
        if (i == -1 && KvErr_Occurred()) return -1;
        named = true;
    } else {
        PatternObject *p = asPattern(m->re);
        if (p->groupindex) {
            KvObject *v = nullptr;
            // A name missing from the table is no error here: v stays null, named stays false, and
            // the check at the end reports "no such group". When a value is found, v is an owned
            // reference and has to be dropped below.
            if (KvDict_GetItemRef(p->groupindex, key, &v) < 0) return -1;
            if (v && KvLong_Check(v)) {
                i = KvLong_AsSsize_t(v);
                named = !(i == -1 && KvErr_Occurred());
            }
            Kv_XDECREF(v);
            if (KvErr_Occurred()) return -1;
        }
    }
    // m->groups counts group 0 as well, so a pattern with 2 capturing groups has 3 here and
    // accepts 0 to 2. Callers index spans with 2 * i and 2 * i + 1 without another check, so a
    // number outside this range must not get past this point.
    if (!named || i < 0 || i >= m->groups) {
        if (!KvErr_Occurred()) KvErr_SetString(KvExc_IndexError, "no such group");
        return -1;
    }
    return i;
}

// def is handed back as a new reference when the group took no part in the match, so a null result
// means an error and not an unmatched group.
KvObject *groupByKey(MatchObject *m, KvObject *key, KvObject *def) noexcept {
    Kv_ssize_t i = groupIndex(m, key);
    if (i < 0) return nullptr;
    return regex_match_group_text(m, i, def);
}

// The number of arguments picks the shape of the result: none gives the whole match, one gives
// that group's text, and two or more give a tuple in argument order. A group may be asked for
// twice, as in group(1, 1). Unmatched groups appear as None.
KvObject *matchGroup(KvObject *self, MethodArgs args, Kv_ssize_t nargs) noexcept {
    MatchObject *m = asMatch(self);
    if (nargs == 0) return regex_match_group_text(m, 0, Kv_None);
    if (nargs == 1) return groupByKey(m, args[0], Kv_None);
    // The tuple owns the items stored so far, so returning early on a bad key releases it together
    // with them.
    Ref result{KvTuple_New(nargs)};
    if (!result) return nullptr;
    for (Kv_ssize_t i = 0; i < nargs; ++i) {
        KvObject *v = groupByKey(m, args[i], Kv_None);
        if (!v) return nullptr;
        KvTuple_SET_ITEM(result.get(), i, v);
    }
    return result.release();
}

// m[key] takes the same numbers and names as group(key) and fails with the same errors.
KvObject *matchSubscript(KvObject *self, KvObject *key) noexcept { return groupByKey(asMatch(self), key, Kv_None); }

/// The group of an optional single argument of start, end and span; -1 on error.
Kv_ssize_t spanArg(MatchObject *m, const char *name, MethodArgs args, Kv_ssize_t nargs) noexcept {
    if (!countArgs(name, nargs, 0, 1)) return -1;
    return groupIndex(m, nargs ? args[0] : nullptr);
}

KvObject *matchStart(KvObject *self, MethodArgs args, Kv_ssize_t nargs) noexcept {
    MatchObject *m = asMatch(self);
    Kv_ssize_t g = spanArg(m, "start", args, nargs);
    // spans holds a start and end pair per group: group 0 uses entries 0 and 1, group 2 uses
    // entries 4 and 5. A group that took no part has -1 in both, so start() then returns -1
    // instead of raising.
    return g < 0 ? nullptr : KvLong_FromSsize_t(m->spans[2 * g]);
}

KvObject *matchEnd(KvObject *self, MethodArgs args, Kv_ssize_t nargs) noexcept {
    MatchObject *m = asMatch(self);
    Kv_ssize_t g = spanArg(m, "end", args, nargs);
    return g < 0 ? nullptr : KvLong_FromSsize_t(m->spans[2 * g + 1]);
}

// g must already have passed groupIndex or come from a loop bounded by m->groups. An unmatched
// group gives (-1, -1).
KvObject *spanTuple(MatchObject *m, Kv_ssize_t g) noexcept { return Kv_BuildValue("(nn)", m->spans[2 * g], m->spans[2 * g + 1]); }

KvObject *matchSpan(KvObject *self, MethodArgs args, Kv_ssize_t nargs) noexcept {
    MatchObject *m = asMatch(self);
    Kv_ssize_t g = spanArg(m, "span", args, nargs);
    return g < 0 ? nullptr : spanTuple(m, g);
}

const char *const kDefaultKeywords[] = {"default", nullptr};
_KvArg_Parser groupsParser = {nullptr, kDefaultKeywords, "groups", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
_KvArg_Parser groupdictParser = {nullptr, kDefaultKeywords, "groupdict", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
const char *const kTemplateKeywords[] = {"template", nullptr};
_KvArg_Parser expandParser = {nullptr, kTemplateKeywords, "expand", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};

KvObject *matchGroups(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *argv[1];
    if (!unpackArgs(args, nargs, kwnames, &groupsParser, 0, 1, argv)) return nullptr;
    KvObject *def = argv[0] ? argv[0] : Kv_None;
    MatchObject *m = asMatch(self);
    // Group 0 is left out, so the tuple has one item fewer than m->groups, and group g lands at
    // position g - 1. A pattern without capturing groups gives an empty tuple.
    Ref result{KvTuple_New(m->groups - 1)};
    if (!result) return nullptr;
    for (Kv_ssize_t g = 1; g < m->groups; ++g) {
        KvObject *v = regex_match_group_text(m, g, def);
        if (!v) return nullptr;
        KvTuple_SET_ITEM(result.get(), g - 1, v);
    }
    return result.release();
}

KvObject *matchGroupdict(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *argv[1];
    if (!unpackArgs(args, nargs, kwnames, &groupdictParser, 0, 1, argv)) return nullptr;
    KvObject *def = argv[0] ? argv[0] : Kv_None;
    MatchObject *m = asMatch(self);
    Ref result{KvDict_New()};
    if (!result) return nullptr;
    KvObject *index = asPattern(m->re)->groupindex;
    // A pattern without a name table gives an empty dictionary, not an error.
    if (!index) return result.release();
    Kv_ssize_t at = 0;
    KvObject *name, *number;
    Kv_hash_t hash;
    while (_KvDict_NextEntry(index, &at, &name, &number, &hash)) {
        // The iteration hands out borrowed references, so the name gets a reference of its own for
        // as long as the lookup and the insertion use it.
        Ref key = Ref::borrow(name);
        Ref value{groupByKey(m, key.get(), def)};
        // The group is found by looking its name up again through groupByKey, which applies the
        // same type and range checks as group(name). The hash stored in the index is reused for
        // the insertion, so the name need not be hashed a second time.
        if (!value || _KvDict_SetItem_KnownHash(result.get(), key.get(), value.get(), hash) < 0) return nullptr;
    }
    return result.release();
}

KvObject *matchExpand(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *argv[1];
    if (!unpackArgs(args, nargs, kwnames, &expandParser, 1, 1, argv)) return nullptr;
    MatchObject *m = asMatch(self);
    // The template is compiled against the pattern that produced this match, so group references
    // in it follow that pattern's numbering. tmpl keeps the template alive until the expansion has
    // returned.
    Ref tmpl{regex_compile_template(stateOfObject(self), asPattern(m->re), argv[0])};
    if (!tmpl) return nullptr;
    return regex_expand_template(asTemplate(tmpl.get()), m);
}

// A copy is the same object with one more reference. That is enough because the spans do not
// change after creation, and regs is a cache computed from them.
KvObject *matchCopy(KvObject *self, KvObject *) noexcept { return Kv_NewRef(self); }
KvObject *matchDeepcopy(KvObject *self, KvObject *) noexcept { return Kv_NewRef(self); }
KvObject *matchLastindex(KvObject *self, void *) noexcept {
    MatchObject *m = asMatch(self);
    // A negative lastindex, copied from the state's last_group, means that no group was recorded.
    if (m->lastindex < 0) Kv_RETURN_NONE;
    return KvLong_FromSsize_t(m->lastindex);
}

KvObject *matchLastgroup(KvObject *self, void *) noexcept {
    MatchObject *m = asMatch(self);
    KvObject *names = asPattern(m->re)->indexgroup;
    // The number is tested against the tuple's size before it is used as an index. With no name
    // table, no last group or a number past the end, the attribute is None.
    if (names && m->lastindex >= 0 && m->lastindex < KvTuple_GET_SIZE(names))
        return Kv_NewRef(KvTuple_GET_ITEM(names, m->lastindex));
    Kv_RETURN_NONE;
}

KvObject *matchRegs(KvObject *self, void *) noexcept {
    MatchObject *m = asMatch(self);
    // The tuple is built on first access and kept for later ones. It is stored in the object when
    // complete, so a failure half way leaves regs null and the next access starts again.
    if (!m->regs) {
        Ref regs{KvTuple_New(m->groups)};
        if (!regs) return nullptr;
        for (Kv_ssize_t g = 0; g < m->groups; ++g) {
            KvObject *span = spanTuple(m, g);
            if (!span) return nullptr;
            KvTuple_SET_ITEM(regs.get(), g, span);
        }
        m->regs = regs.release();
    }
    return Kv_NewRef(m->regs);
}

KvObject *matchRepr(KvObject *self) noexcept {
    MatchObject *m = asMatch(self);
    Ref text{regex_match_group_text(m, 0, Kv_None)};
    if (!text) return nullptr;
    // The precision limits the repr of the matched text to 50 characters, which keeps the line
    // short for a long match; the span still shows its full extent.
    return KvUnicode_FromFormat("<%s object; span=(%zd, %zd), match=%.50R>", KV_TYPE(self)->tp_name, m->spans[0],
                                m->spans[1], text.get());
}

// The objects visited here must agree with those dropped in matchClear, or the collector miscounts
// the references inside a cycle. The type is visited too, since an instance of a heap type owns a
// reference to it. The spans are plain numbers and need no visit.
int matchTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(self)));
    MatchObject *m = asMatch(self);
    Kv_VISIT(m->string);
    Kv_VISIT(m->regs);
    Kv_VISIT(m->re);
    return 0;
}

int matchClear(KvObject *self) noexcept {
    MatchObject *m = asMatch(self);
    Kv_CLEAR(m->string);
    Kv_CLEAR(m->regs);
    Kv_CLEAR(m->re);
    return 0;
}

void matchDealloc(KvObject *self) noexcept { regex_dealloc(self, matchClear); }

KvMethodEntry matchMethods[] = {
    {"group", KV_CFUNC(matchGroup), METH_VECTOR,
     "group($self, /, *args)\n--\n\nReturn subgroup(s) of the match by indices or names.\n\n"
     "For 0 returns the entire match."},
    {"start", KV_CFUNC(matchStart), METH_VECTOR,
     "start($self, group=0, /)\n--\n\nReturn index of the start of the substring matched by group."},
    {"end", KV_CFUNC(matchEnd), METH_VECTOR,
     "end($self, group=0, /)\n--\n\nReturn index of the end of the substring matched by group."},
    {"span", KV_CFUNC(matchSpan), METH_VECTOR,
     "span($self, group=0, /)\n--\n\nFor match object m, return the 2-tuple (m.start(group), m.end(group))."},
    {"groups", KV_CFUNC(matchGroups), METH_VECTOR | METH_KWARGS,
     "groups($self, /, default=None)\n--\n\nReturn a tuple containing all the subgroups of the match, from 1.\n\n"
     "  default\n    Is used for groups that did not participate in the match."},
    {"groupdict", KV_CFUNC(matchGroupdict), METH_VECTOR | METH_KWARGS,
     "groupdict($self, /, default=None)\n--\n\nReturn a dictionary containing all the named subgroups of the match, "
     "keyed by the subgroup name.\n\n  default\n    Is used for groups that did not participate in the match."},
    {"expand", KV_CFUNC(matchExpand), METH_VECTOR | METH_KWARGS,
     "expand($self, /, template)\n--\n\nReturn the string obtained by doing backslash substitution on the string "
     "template, as done by the sub() method."},
    {"__copy__", KV_CFUNC(matchCopy), METH_ZEROARGS, "__copy__($self, /)\n--\n\n"},
    {"__deepcopy__", KV_CFUNC(matchDeepcopy), METH_ONEARG, "__deepcopy__($self, memo, /)\n--\n\n"},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "Matches are generic over the type of string which was matched (str or bytes)"},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry matchMembers[] = {
    {"string", Kv_T_OBJREF, offsetof(MatchObject, string), Kv_READONLY, "The string passed to match() or search()."},
    {"re", Kv_T_OBJREF, offsetof(MatchObject, re), Kv_READONLY, "The regular expression object."},
    {"pos", Kv_T_KVSSIZET, offsetof(MatchObject, pos), Kv_READONLY, nullptr},
    {"endpos", Kv_T_KVSSIZET, offsetof(MatchObject, endpos), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry matchGetset[] = {
    {"lastindex", matchLastindex, nullptr, "The integer index of the last matched capturing group.", nullptr},
    {"lastgroup", matchLastgroup, nullptr, "The name of the last matched capturing group.", nullptr},
    {"regs", matchRegs, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry matchSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(matchDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(matchRepr)},
    {Kv_tp_doc, const_cast<char *>("The result of re.search(), re.prefixmatch(), and re.fullmatch().\n"
                                   "Match objects always have a boolean value of True.")},
    {Kv_mp_subscript, reinterpret_cast<void *>(matchSubscript)},
    {Kv_tp_methods, matchMethods},
    {Kv_tp_members, matchMembers},
    {Kv_tp_getset, matchGetset},
    {Kv_tp_traverse, reinterpret_cast<void *>(matchTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(matchClear)},
    {0, nullptr},
};

// The basic size ends where spans begins and the item size is one Kv_ssize_t, so the object's item
// count is the number of span entries: twice the groups, group 0 included.
KvType_Spec matchSpec = {"re.Match", static_cast<int32_t>(offsetof(MatchObject, spans)),
                         static_cast<int32_t>(sizeof(Kv_ssize_t)),
                         Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                             Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                         matchSlots};

// ---- scanner objects -------------------------------------------------------------------

KvObject *scannerStep(KvObject *self, Kv_ssize_t nargs, KvObject *kwnames, const char *name, bool search) noexcept {
    if (nargs != 0 || (kwnames && KvTuple_GET_SIZE(kwnames) != 0)) {
        KvErr_Format(KvExc_TypeError, "%s() takes no arguments", name);
        return nullptr;
    }
    ScannerObject *s = asScanner(self);
    // The flag turns away a second step on the same scanner while one is running, for example from
    // a signal handler that the engine runs in the middle of a search. Both steps would otherwise
    // work on one MatchState and overwrite its cursor and marks.
    if (s->executing) {
        KvErr_SetString(KvExc_ValueError, "regular expression scanner already executing");
        return nullptr;
    }
    MatchState *st = &s->state;
    // Once a step has found nothing, the scanner is exhausted, and later calls return None without
    // running the engine.
    if (st->match_start < 0) Kv_RETURN_NONE;
    s->executing = 1;
    // Marks and repeats of the previous step must be gone before the engine starts, or groups from
    // the last match could show up in this one. The cursor is then put at match_start, where
    // regex_match begins.
    regex_state_reset(st);
    st->cursor = st->match_start;
    PatternObject *p = asPattern(s->pattern);
    int64_t r = search ? regex_search(st, p->code) : regex_match(st, p->code, 1);
    KvObject *result = nullptr;
    // An exception raised during the run takes precedence over the status. The scanner then keeps
    // its current position and no match object is built.
    if (!KvErr_Occurred()) {
        // The match object is built before the state moves on, because it reads its span from
        // match_start and cursor, which are about to change.
        result = regex_match_from_state(stateOfObject(self), p, st, r);
        if (r == 0) {
            st->match_start = -1;
        } else {
            // After an empty match the next one may not be empty at the same place, or the scanner
            // would return it forever. Searching "baa" with a* gives (0, 0) first, so
            // require_advance is set and the next search from 0 gives (1, 3). That match is not
            // empty, so the flag is cleared and (3, 3) follows; the step after that finds nothing
            // and ends the scan.
            st->require_advance = st->cursor == st->match_start;
            st->match_start = st->cursor;
        }
    }
    s->executing = 0;
    return result;
}

KvObject *scannerMatch(KvObject *self, MethodArgs, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return scannerStep(self, nargs, kwnames, "prefixmatch", false);
}
KvObject *scannerSearch(KvObject *self, MethodArgs, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return scannerStep(self, nargs, kwnames, "search", true);
}

int scannerTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(self)));
    Kv_VISIT(asScanner(self)->pattern);
    return 0;
}

// This drops the pattern alone, as the collector's clear step; the match state is kept until the
// scanner is deallocated.
int scannerClear(KvObject *self) noexcept {
    Kv_CLEAR(asScanner(self)->pattern);
    return 0;
}

// Used at deallocation: it frees the state's marks, frame stack and text hold first, then drops
// the pattern.
int scannerRelease(KvObject *self) noexcept {
    regex_state_release(&asScanner(self)->state);
    return scannerClear(self);
}

void scannerDealloc(KvObject *self) noexcept { regex_dealloc(self, scannerRelease); }

// match and prefixmatch are two names for one function, which matches at the current position,
// while search may skip ahead to find a match.
KvMethodEntry scannerMethods[] = {
    {"prefixmatch", KV_CFUNC(scannerMatch), METH_VECTOR | METH_KWARGS, "prefixmatch($self, /)\n--\n\n"},
    {"match", KV_CFUNC(scannerMatch), METH_VECTOR | METH_KWARGS, "prefixmatch($self, /)\n--\n\n"},
    {"search", KV_CFUNC(scannerSearch), METH_VECTOR | METH_KWARGS, "search($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

KvMemberEntry scannerMembers[] = {
    {"pattern", Kv_T_OBJREF, offsetof(ScannerObject, pattern), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvSlotEntry scannerSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(scannerDealloc)},
    {Kv_tp_methods, scannerMethods},
    {Kv_tp_members, scannerMembers},
    {Kv_tp_traverse, reinterpret_cast<void *>(scannerTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(scannerClear)},
    {0, nullptr},
};

KvType_Spec scannerSpec = {"_sre.SRE_Scanner", static_cast<int32_t>(sizeof(ScannerObject)), 0,
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                               Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                           scannerSlots};

// ---- template objects ------------------------------------------------------------------

int templateTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(self)));
    TemplateObject *t = asTemplate(self);
    Kv_VISIT(t->literal);
    // Item literals may be null where the source list had an empty text, which the visit and clear
    // macros accept. The count is the object's own size, which is the number of group references
    // and not the number of chunks.
    for (Kv_ssize_t i = 0; i < KV_SIZE(self); ++i) Kv_VISIT(t->items[i].literal);
    return 0;
}

int templateClear(KvObject *self) noexcept {
    TemplateObject *t = asTemplate(self);
    Kv_CLEAR(t->literal);
    for (Kv_ssize_t i = 0; i < KV_SIZE(self); ++i) Kv_CLEAR(t->items[i].literal);
    return 0;
}

void templateDealloc(KvObject *self) noexcept { regex_dealloc(self, templateClear); }

KvSlotEntry templateSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(templateDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(templateTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(templateClear)},
    {0, nullptr},
};

// The items follow the fixed part directly, one TemplateItem per group reference, so a template
// without references has size 0.
KvType_Spec templateSpec = {"_sre.SRE_Template", static_cast<int32_t>(offsetof(TemplateObject, items)),
                            static_cast<int32_t>(sizeof(TemplateItem)),
                            Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                                Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                            templateSlots};

// Tells templateFromList which literals add nothing to the output. A value that is neither str nor
// bytes counts as not empty and is kept as it is.
bool isEmptyText(KvObject *v) noexcept {
    return (KvUnicode_Check(v) && KvUnicode_GET_LENGTH(v) == 0) || (KvBytes_Check(v) && KvBytes_GET_SIZE(v) == 0);
}

/// Calls re._compile_template, cached in the module state.
KvObject *callCompiler(RegexModuleState *mst, PatternObject *pattern, KvObject *repl) noexcept {
    // The function is imported on first use. A failed import leaves the slot null, so the next
    // call tries again.
    if (!mst->compile_template) {
        mst->compile_template = KvImport_ImportModuleAttrString("re", "_compile_template");
        if (!mst->compile_template) return nullptr;
    }
    KvObject *args[] = {reinterpret_cast<KvObject *>(pattern), repl};
    return KvObject_Vectorcall(mst->compile_template, args, 2, nullptr);
}

}  // namespace

KvTypeObject *makeMatchType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &matchSpec, nullptr));
}
KvTypeObject *makeScannerType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &scannerSpec, nullptr));
}
KvTypeObject *makeTemplateType(KvObject *module) noexcept {
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &templateSpec, nullptr));
}

KvObject *regex_match_group_text(MatchObject *m, Kv_ssize_t index, KvObject *def) noexcept {
    // index must lie within 0 and m->groups - 1; it is not checked here.
    Kv_ssize_t start = m->spans[2 * index], end = m->spans[2 * index + 1];
    if (start < 0) return Kv_NewRef(def);
    KvObject *text = m->string;
    if (KvUnicode_Check(text)) {
        Kv_ssize_t n = KvUnicode_GET_LENGTH(text);
        return regex_text_slice(text, 0, nullptr, start < n ? start : n, end < n ? end : n);
    }
    // A bytes-like text may have shrunk since the match: read it again and clamp.
    KvBufferView view;
    // A negative result here leaves an error set and no view to release, so the function returns
    // at once.
    if (regex_text_buffer(text, &view) < 0) return nullptr;
    Kv_ssize_t n = view.byte_len;
    // Both ends are clamped on their own. A span of (2, 6) over a text now 4 bytes long gives
    // bytes 2 to 4; over a text of 1 byte both ends become 1 and the result is empty.
    KvObject *r = regex_text_slice(text, 1, view.data, start < n ? start : n, end < n ? end : n);
    // The view is given back after the slice is taken, because view.data is usable only while the
    // buffer is held.
    KvBuffer_Release(&view);
    return r;
}

KvObject *regex_match_from_state(RegexModuleState *mst, PatternObject *pattern, MatchState *st,
                                 int64_t status) noexcept {
    // Turns an engine status into a result: 0 gives None, a negative status raises an exception
    // and returns null, and a positive one builds a match object from the state. The state must
    // still hold the marks, match_start and cursor of that run.
    if (status == 0) Kv_RETURN_NONE;
    if (status < 0) {
        regex_status_error(status);
        return nullptr;
    }
    // The pattern's count leaves out group 0 and the match's count includes it, hence the one
    // added here.
    Kv_ssize_t groups = pattern->groups + 1;
    MatchObject *m = KvObject_GC_NewVar(MatchObject, mst->match_type, 2 * groups);
    if (!m) return nullptr;
    m->string = Kv_NewRef(st->text_object);
    m->re = Kv_NewRef(reinterpret_cast<KvObject *>(pattern));
    m->regs = nullptr;
    m->groups = groups;
    m->pos = st->pos;
    m->endpos = st->endpos;
    m->lastindex = st->last_group;
    // From here on the Ref owns the object, and an early return deallocates it. The string, re and
    // regs fields have to be set before this, because matchClear reads all three.
    Ref self{m};
    m->spans[0] = st->match_start;
    m->spans[1] = st->cursor;
    for (Kv_ssize_t g = 1; g < groups; ++g) {
        // Marks begin at group 1 while spans begin at group 0, so the two are offset by one pair:
        // group 2 has marks 2 and 3 but spans 4 and 5.
        Kv_ssize_t j = 2 * (g - 1);
        // A group took part when top_mark reaches its end mark and neither mark is unset. Both
        // tests matter: with (a)|(b) on "b", top_mark reaches 3 through group 2, yet the marks of
        // group 1 are still -1.
        if (st->top_mark >= j + 1 && st->marks[j] >= 0 && st->marks[j + 1] >= 0) {
            if (st->marks[j + 1] < st->marks[j]) {
                KvErr_SetString(KvExc_SystemError, kBadSpan);
                return nullptr;
            }
            m->spans[2 * g] = st->marks[j];
            m->spans[2 * g + 1] = st->marks[j + 1];
        } else {
            // Both ends are set to -1 together, so testing the start is enough for
            // regex_match_group_text to detect an unmatched group.
            m->spans[2 * g] = m->spans[2 * g + 1] = -1;
        }
    }
    // Tracking comes last, so the collector does not see the object before its fields and spans
    // are filled in.
    KvObject_GC_Track(m);
    return self.release();
}

KvObject *regex_scanner_create(RegexModuleState *mst, PatternObject *pattern, KvObject *text, Kv_ssize_t pos,
                               Kv_ssize_t endpos) noexcept {
    ScannerObject *s = KvObject_GC_New(ScannerObject, mst->scanner_type);
    if (!s) return nullptr;
    // The fields are cleared before the Ref takes over, since a failing setup deallocates the
    // scanner at once and scannerRelease then goes through both the state and the pattern.
    s->pattern = nullptr;
    s->executing = 0;
    memset(&s->state, 0, sizeof s->state);
    Ref self{s};
    if (regex_state_setup(&s->state, pattern, text, pos, endpos) < 0) return nullptr;
    s->pattern = Kv_NewRef(reinterpret_cast<KvObject *>(pattern));
    KvObject_GC_Track(s);
    return self.release();
}

KvObject *templateFromList(KvObject *module, KvObject *const *args, Kv_ssize_t nargs) noexcept {
    if (nargs != 2) {
        KvErr_Format(KvExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", "template", "", Kv_ssize_t{2}, "s",
                     nargs);
        return nullptr;
    }
    KvObject *list = args[1];
    if (!KvList_Check(list)) {
        KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "template", "argument 2", "list",
                     list == Kv_None ? "None" : KV_TYPE(list)->tp_name);
        return nullptr;
    }
    Kv_ssize_t length = KvList_GET_SIZE(list);
    // The list alternates literal, group number, literal and so on, starting and ending with a
    // literal, so its length must be odd; an empty list is refused too.
    if ((length & 1) == 0) {
        KvErr_SetString(KvExc_TypeError, "invalid template");
        return nullptr;
    }
    // A list such as ["a", 1, "", 2, "b"] has length 5 and gives n = 2 group references.
    Kv_ssize_t n = (length - 1) / 2;
    TemplateObject *t = KvObject_GC_NewVar(TemplateObject, stateOfModule(module)->template_type, n);
    if (!t) return nullptr;
    // chunks is the largest number of pieces an expansion can produce: the first literal, plus a
    // group and a literal for each item. It starts at 5 for the example above.
    t->chunks = 2 * n + 1;
    t->literal = nullptr;
    // The literals are set to null before the object gets an owner and is tracked, because both
    // deallocation and the collector read them.
    for (Kv_ssize_t i = 0; i < n; ++i) t->items[i].literal = nullptr;
    Ref self{t};
    KvObject_GC_Track(t);
    t->literal = Kv_NewRef(KvList_GET_ITEM(list, 0));
    for (Kv_ssize_t i = 0; i < n; ++i) {
        Kv_ssize_t index;
        if (!sizeArg(KvList_GET_ITEM(list, 2 * i + 1), &index)) return nullptr;
        // The conversion may have run Kavrel code that shrank the list.
        if (index < 0 || 2 * i + 2 >= KvList_GET_SIZE(list)) {
            KvErr_SetString(KvExc_TypeError, "invalid template");
            return nullptr;
        }
        t->items[i].index = index;
        KvObject *literal = KvList_GET_ITEM(list, 2 * i + 2);
        // An empty literal is stored as null and taken off the count, so the example above ends
        // with 4 chunks: "a", group 1, group 2 and "b". The first literal is not part of this and
        // stays counted even when empty, as the expansion adds it in any case.
        if (isEmptyText(literal)) t->chunks--;
        else t->items[i].literal = Kv_NewRef(literal);
    }
    return self.release();
}

KvObject *regex_compile_template(RegexModuleState *mst, PatternObject *pattern, KvObject *repl) noexcept {
    Ref result{callCompiler(mst, pattern, repl)};
    // A TypeError may come from the kind of replacement object rather than its content. A str
    // subclass is then copied to an exact str, a buffer other than exact bytes to bytes, and the
    // compiler is called once more. For other objects the original TypeError stays set, which is
    // why it is cleared inside the two branches and not before them.
    if (!result && KvErr_ExceptionMatches(KvExc_TypeError)) {
        Ref exact;
        if (KvUnicode_Check(repl) && !KvUnicode_CheckExact(repl)) {
            KvErr_Clear();
            exact = Ref{KvUnicode_FromKindAndData(KvUnicode_KIND(repl), KvUnicode_DATA(repl), KvUnicode_GET_LENGTH(repl))};
        } else if (KvObject_CheckBuffer(repl) && !KvBytes_CheckExact(repl)) {
            KvErr_Clear();
            exact = Ref{KvBytes_FromObject(repl)};
        } else {
            return nullptr;
        }
        if (!exact) return nullptr;
        result = Ref{callCompiler(mst, pattern, exact.get())};
    }
    if (!result) return nullptr;
    // regex_expand_template and its callers cast the result to TemplateObject without a check, so
    // an object of another type has to be stopped here.
    if (KV_TYPE(result.get()) != mst->template_type) {
        KvErr_Format(KvExc_RuntimeError, "the result of compiling a replacement string is %.200s",
                     KV_TYPE(result.get())->tp_name);
        return nullptr;
    }
    return result.release();
}

KvObject *regex_expand_template(TemplateObject *t, MatchObject *m) noexcept {
    Kv_ssize_t n = KV_SIZE(t);
    // Without group references the output is the leading literal itself, and no join or copy is
    // needed.
    if (n == 0) return Kv_NewRef(t->literal);
    bool text = KvUnicode_Check(t->literal);
    // Up to 10 pieces of a str expansion stay in a fixed array; the rest go in a list.
    KvObject *fixed[10];
    Kv_ssize_t used = 0;
    Ref list;
    // chunks bounds the number of pieces, so a template with at most 10 cannot overflow the array;
    // unmatched groups only lower the number used. A bytes expansion takes the list path whatever
    // its size.
    bool inArray = text && t->chunks <= 10;
    if (!inArray) {
        list = Ref{KvList_New(0)};
        if (!list) return nullptr;
    }
    bool ok = true;
    // add takes over the reference it is given. The array keeps it until the loop at the end,
    // while the list holds its own, so the passed one is dropped straight after appending. A
    // failed append clears ok and so ends the loop.
    auto add = [&](KvObject *owned) noexcept {
        if (inArray) {
            fixed[used++] = owned;
        } else {
            ok = KvList_Append(list.get(), owned) == 0;
            Kv_DECREF(owned);
        }
    };
    add(Kv_NewRef(t->literal));
    for (Kv_ssize_t i = 0; ok && i < n; ++i) {
        // The number comes from the template and the bound from this match, so the two are
        // compared before the number is used to index spans. Negative numbers were refused when
        // the template was built.
        if (t->items[i].index >= m->groups) {
            KvErr_SetString(KvExc_IndexError, "no such group");
            ok = false;
            break;
        }
        KvObject *g = regex_match_group_text(m, t->items[i].index, Kv_None);
        if (!g) {
            ok = false;
            break;
        }
        // None marks a group that took no part in the match; it adds nothing to the output, the
        // same as an empty text.
        if (g != Kv_None) add(g);
        else Kv_DECREF(g);
        if (ok && t->items[i].literal) add(Kv_NewRef(t->items[i].literal));
    }
    KvObject *result = nullptr;
    if (ok) {
        if (inArray) {
            Ref empty{KvUnicode_FromString("")};
            if (empty) result = _KvUnicode_JoinArray(empty.get(), fixed, used);
        } else if (text) {
            Ref empty{KvUnicode_FromString("")};
            if (empty) result = KvUnicode_Join(empty.get(), list.get());
        } else {
            Ref empty{KvBytes_FromStringAndSize(nullptr, 0)};
            if (empty) result = KvBytes_Join(empty.get(), list.get());
        }
    }
    // Releases the array's pieces on success and failure alike. With the list path used is still
    // 0, and the Ref frees the list.
    for (Kv_ssize_t i = 0; i < used; ++i) Kv_DECREF(fixed[i]);
    return result;
}

}  // namespace kv::sre
