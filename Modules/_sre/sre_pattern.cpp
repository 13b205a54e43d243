// Modules/_sre/sre_pattern.cpp: re.Pattern, a validated program held inline with its group
// tables and source, the match state every method sets up over the text's own storage,
// and the methods that drive the engine: match, search, findall, split, sub and friends.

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

/// The state's text slice [i, j), with i and j as character indices.
KvObject *stateSlice(MatchState *st, Kv_ssize_t i, Kv_ssize_t j) noexcept {
    return regex_text_slice(st->text_object, st->is_bytes, st->text_begin, i, j);
}

/// Group g's slice from the state (1-based), or `def` (borrowed) when it has no value.
KvObject *stateGroup(MatchState *st, Kv_ssize_t g, KvObject *def) noexcept {
    // Marks are stored in pairs, start then end, with group 1 first: group 3 uses marks[4] and
    // marks[5].
    Kv_ssize_t m = 2 * (g - 1);
    // Marks above top_mark do not belong to the current match, so the index is tested before the
    // array is read. A negative mark means that side of the group was not set.
    if (m < st->top_mark && st->marks[m] >= 0 && st->marks[m + 1] >= 0) {
        if (st->marks[m + 1] < st->marks[m]) {
            KvErr_SetString(KvExc_SystemError,
                            "The span of capturing group is wrong, please report a bug for the re module.");
            return nullptr;
        }
        return stateSlice(st, st->marks[m], st->marks[m + 1]);
    }
    // The two ways to show a group without a value: split passes None and gets a new reference to
    // it, while findall passes null and gets an empty slice of the text's own kind, str or bytes.
    if (def) return Kv_NewRef(def);
    return stateSlice(st, 0, 0);
}

/// A state owned by one method call: released on every way out.
class StateGuard {
public:
    // Starts from a zeroed state, since regex_state_setup itself writes text_buffer and
    // buffer_held only when the text is held through a buffer view.
    StateGuard() noexcept { memset(&st_, 0, sizeof st_); }
    ~StateGuard() {
        if (live_) regex_state_release(&st_);
    }
    bool setup(PatternObject *p, KvObject *text, Kv_ssize_t pos, Kv_ssize_t endpos) noexcept {
        // live_ is set only by a successful setup. On failure regex_state_setup has already given
        // back the buffer view it took, so the destructor must not release the state.
        live_ = regex_state_setup(&st_, p, text, pos, endpos) == 0;
        return live_;
    }
    MatchState *operator->() noexcept { return &st_; }
    MatchState *get() noexcept { return &st_; }

private:
    MatchState st_;
    bool live_ = false;
};

/// One search step of an iterating method: 1 found, 0 none, -1 error.
int nextSearch(PatternObject *p, MatchState *st) noexcept {
    // Searches on from match_start, where setup or the last advance() left it. After a hit,
    // match_start and cursor are the two ends of the match, and the callers slice the text with
    // them before they call advance().
    regex_state_reset(st);
    st->cursor = st->match_start;
    int64_t r = regex_search(st, p->code);
    if (regex_status_error(r) < 0) return -1;
    return r > 0 ? 1 : 0;
}

/// After a match: an empty one forbids another empty match at the same place.
void advance(MatchState *st) noexcept {
    // The comparison has to come before match_start is overwritten. With a* on "baa", the empty
    // match at 0 sets require_advance, so the next search from 0 must move on and finds "aa" at 1
    // to 3. That match is not empty, so an empty one at 3 is still allowed, and findall gives '',
    // 'aa', ''.
    st->require_advance = st->cursor == st->match_start;
    st->match_start = st->cursor;
}

// ---- argument handling ---------------------------------------------------------------

const char *const kStringPosEndpos[] = {"string", "pos", "endpos", nullptr};

// The defaults span the whole text and stay in force for arguments the caller left out. string is
// borrowed from the call's arguments and is valid only while that call runs.
struct StringArgs {
    KvObject *string;
    Kv_ssize_t pos = 0;
    Kv_ssize_t endpos = KV_SSIZE_T_MAX;
};

bool stringArgs(MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames, _KvArg_Parser *parser, StringArgs *out) noexcept {
    KvObject *argv[3];
    if (!unpackArgs(args, nargs, kwnames, parser, 1, 3, argv)) return false;
    out->string = argv[0];
    // A null slot in argv means the argument was not given, so the default already in out is kept.
    if (argv[1] && !sizeArg(argv[1], &out->pos)) return false;
    if (argv[2] && !sizeArg(argv[2], &out->endpos)) return false;
    return true;
}

#define KV_SRE_PARSER(var, name, keywords) \
    _KvArg_Parser var = {nullptr, keywords, name, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};
KV_SRE_PARSER(matchParser, "prefixmatch", kStringPosEndpos)
KV_SRE_PARSER(fullmatchParser, "fullmatch", kStringPosEndpos)
KV_SRE_PARSER(searchParser, "search", kStringPosEndpos)
KV_SRE_PARSER(findallParser, "findall", kStringPosEndpos)
KV_SRE_PARSER(finditerParser, "finditer", kStringPosEndpos)
KV_SRE_PARSER(scannerParser, "scanner", kStringPosEndpos)
const char *const kSubKeywords[] = {"repl", "string", "count", nullptr};
KV_SRE_PARSER(subParser, "sub", kSubKeywords)
KV_SRE_PARSER(subnParser, "subn", kSubKeywords)
const char *const kSplitKeywords[] = {"string", "maxsplit", nullptr};
KV_SRE_PARSER(splitParser, "split", kSplitKeywords)
const char *const kCompileKeywords[] = {"pattern", "flags", "code", "groups", "groupindex", "indexgroup", nullptr};
KV_SRE_PARSER(compileParser, "compile", kCompileKeywords)
#undef KV_SRE_PARSER

// ---- matching methods ----------------------------------------------------------------

enum class Anchor { Prefix, Full, Search };

// Common body of match, fullmatch and search: parse the arguments, set up a state, run the engine
// once and turn its status into a match object or None. The guard releases the state on each
// return after it is declared.
KvObject *matchWith(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames, _KvArg_Parser *parser,
                    Anchor anchor) noexcept {
    StringArgs a;
    if (!stringArgs(args, nargs, kwnames, parser, &a)) return nullptr;
    PatternObject *p = asPattern(self);
    StateGuard st;
    if (!st.setup(p, a.string, a.pos, a.endpos)) return nullptr;
    int64_t r;
    if (anchor == Anchor::Search) {
        r = regex_search(st.get(), p->code);
    } else {
        // Prefix and Full differ only in require_full, which makes the engine accept a match only
        // if it reaches the end of the range. regex_match starts at the cursor, so that is placed
        // at the start position first.
        st->require_full = anchor == Anchor::Full;
        st->cursor = st->match_start;
        r = regex_match(st.get(), p->code, 1);
    }
    // An exception raised while the engine ran takes precedence over its status. Otherwise the
    // status goes on as it is, and 0 becomes None in regex_match_from_state.
    if (KvErr_Occurred()) return nullptr;
    return regex_match_from_state(stateOfObject(self), p, st.get(), r);
}

KvObject *patternMatch(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return matchWith(self, args, nargs, kwnames, &matchParser, Anchor::Prefix);
}
KvObject *patternFullmatch(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return matchWith(self, args, nargs, kwnames, &fullmatchParser, Anchor::Full);
}
KvObject *patternSearch(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return matchWith(self, args, nargs, kwnames, &searchParser, Anchor::Search);
}

KvObject *patternFindall(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    StringArgs a;
    if (!stringArgs(args, nargs, kwnames, &findallParser, &a)) return nullptr;
    PatternObject *p = asPattern(self);
    StateGuard st;
    if (!st.setup(p, a.string, a.pos, a.endpos)) return nullptr;
    Ref list{KvList_New(0)};
    // One exit for two cases: if the list could not be made, release() returns null with the error
    // set; if the start position lies past the end of the text, the empty list is the answer and
    // the engine is not run.
    if (!list || st->text_end < st->match_start) return list.release();
    for (;;) {
        int r = nextSearch(p, st.get());
        if (r < 0) return nullptr;
        if (r == 0) break;
        Ref item;
        // The shape of an item depends on the pattern: the whole match without groups, the group's
        // text with one, a tuple with more. For (a)(b)? on "a" the item is ('a', ''), because an
        // unset group becomes empty text here.
        if (p->groups == 0) {
            item = Ref{stateSlice(st.get(), st->match_start, st->cursor)};
        } else if (p->groups == 1) {
            item = Ref{stateGroup(st.get(), 1, nullptr)};
        } else {
            item = Ref{KvTuple_New(p->groups)};
            // A failed tuple allocation skips this loop and is caught by the test below it.
            // KvTuple_SET_ITEM takes over the reference to v, so v must not be released here;
            // groups count from 1 and tuple slots from 0.
            for (Kv_ssize_t g = 1; item && g <= p->groups; ++g) {
                KvObject *v = stateGroup(st.get(), g, nullptr);
                if (!v) return nullptr;
                KvTuple_SET_ITEM(item.get(), g - 1, v);
            }
        }
        if (!item || KvList_Append(list.get(), item.get()) < 0) return nullptr;
        advance(st.get());
    }
    return list.release();
}

KvObject *patternScanner(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    StringArgs a;
    if (!stringArgs(args, nargs, kwnames, &scannerParser, &a)) return nullptr;
    // The scanner carries its own MatchState because it outlives this call, which is why no
    // StateGuard is used.
    return regex_scanner_create(stateOfObject(self), asPattern(self), a.string, a.pos, a.endpos);
}

KvObject *patternFinditer(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    StringArgs a;
    if (!stringArgs(args, nargs, kwnames, &finditerParser, &a)) return nullptr;
    Ref scanner{regex_scanner_create(stateOfObject(self), asPattern(self), a.string, a.pos, a.endpos)};
    if (!scanner) return nullptr;
    // finditer is the scanner's bound search method called over and over, with None as the value
    // that ends the iteration. The bound method keeps the scanner, and with it the state, alive
    // after both local references are gone.
    Ref search{KvObject_GetAttrString(scanner.get(), "search")};
    if (!search) return nullptr;
    return _KvCallIter_NewWithStop(search.get(), Kv_None, KvExc_StopIteration);
}

KvObject *patternSplit(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *argv[2];
    if (!unpackArgs(args, nargs, kwnames, &splitParser, 1, 2, argv)) return nullptr;
    Kv_ssize_t maxsplit = 0;
    if (argv[1] && !sizeArg(argv[1], &maxsplit)) return nullptr;
    PatternObject *p = asPattern(self);
    StateGuard st;
    if (!st.setup(p, argv[0], 0, KV_SSIZE_T_MAX)) return nullptr;
    Ref list{KvList_New(0)};
    if (!list) return nullptr;
    Kv_ssize_t last = 0;
    // A maxsplit of 0 means no limit. A negative one fails the test at once, so the result is a
    // list with the whole text as its only item.
    for (Kv_ssize_t n = 0; maxsplit == 0 || n < maxsplit; ++n) {
        int r = nextSearch(p, st.get());
        if (r < 0) return nullptr;
        if (r == 0) break;
        // The piece runs from the end of the previous match to the start of this one. Splitting
        // "a,b" by (,) adds [0, 1) = 'a', then group 1 = ',', sets last to 2, and the tail [2, 3)
        // is 'b'.
        Ref piece{stateSlice(st.get(), last, st->match_start)};
        if (!piece || KvList_Append(list.get(), piece.get()) < 0) return nullptr;
        for (Kv_ssize_t g = 1; g <= p->groups; ++g) {
            Ref v{stateGroup(st.get(), g, Kv_None)};
            if (!v || KvList_Append(list.get(), v.get()) < 0) return nullptr;
        }
        advance(st.get());
        // Must follow advance(), which moves match_start to the end of the match just handled;
        // before that call it still holds the start of the match.
        last = st->match_start;
    }
    // The tail is added even when empty, so text that ends with a separator yields a final empty
    // item: "a," split by a comma gives 'a' and ''.
    Ref tail{stateSlice(st.get(), last, st->endpos)};
    if (!tail || KvList_Append(list.get(), tail.get()) < 0) return nullptr;
    return list.release();
}

/// Whether a replacement holds no backslash; a text that cannot be read is not a literal.
bool isLiteral(KvObject *repl) noexcept {
    if (KvUnicode_Check(repl)) {
        Kv_ssize_t n = KvUnicode_GET_LENGTH(repl);
        // In the one-byte kind a character is a byte, so the length serves directly as the byte
        // count for memchr. Wider kinds need the character search below, where a byte of a larger
        // code unit cannot be taken for a backslash.
        if (KvUnicode_KIND(repl) == KvUnicode_1BYTE_KIND) return !memchr(KvUnicode_DATA(repl), '\\', static_cast<size_t>(n));
        Kv_ssize_t at = KvUnicode_FindChar(repl, '\\', 0, n, 1);
        // -2 reports an error and -1 means not found. The error is dropped and the answer is "not
        // a literal", which sends the replacement on to the template compiler.
        if (at == -2) {
            KvErr_Clear();
            return false;
        }
        return at == -1;
    }
    KvBufferView view;
    // An object that is neither str nor a buffer ends up here. Its error is cleared because this
    // function only answers yes or no; substitute then gives the object to regex_compile_template.
    if (KvObject_GetBuffer(repl, &view, KvBUF_SIMPLE) < 0) {
        KvErr_Clear();
        return false;
    }
    bool literal = !memchr(view.data, '\\', static_cast<size_t>(view.byte_len));
    KvBuffer_Release(&view);
    return literal;
}

// Common body of sub and subn. The replacement is sorted into callable, literal or template before
// the text is touched, so one that does not compile fails even if the pattern would find nothing.
// Then the text between matches and the replacements are collected in a list and joined once at
// the end.
KvObject *substitute(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames, _KvArg_Parser *parser,
                     bool withCount) noexcept {
    KvObject *argv[3];
    if (!unpackArgs(args, nargs, kwnames, parser, 2, 3, argv)) return nullptr;
    Kv_ssize_t count = 0;
    if (argv[2] && !sizeArg(argv[2], &count)) return nullptr;
    PatternObject *p = asPattern(self);
    RegexModuleState *mst = stateOfObject(self);
    KvObject *repl = argv[0];

    // filter owns whatever will produce the replacement: the callable, the plain text or the
    // compiled template. callable and literal say which of the three it holds.
    Ref filter = Ref::borrow(repl);
    bool callable = KV_TYPE(repl)->tp_call != nullptr;
    bool literal = false;
    if (!callable) {
        literal = isLiteral(repl);
        if (!literal) {
            filter = Ref{regex_compile_template(mst, p, repl)};
            if (!filter) return nullptr;
            TemplateObject *t = asTemplate(filter.get());
            // A template with no group items consists of its literal alone, so it is the same for
            // each match, and the loop can append it without building match objects.
            if (Kv_SIZE(filter.get()) == 0) {
                // The right side is built first and takes its own reference to the literal while
                // filter still owns the template. The assignment then drops the template, so t
                // must not be used after this line.
                filter = Ref::borrow(t->literal);
                literal = true;
            }
        }
    }

    StateGuard st;
    if (!st.setup(p, argv[1], 0, KV_SSIZE_T_MAX)) return nullptr;
    Ref pieces{KvList_New(0)};
    if (!pieces) return nullptr;
    Kv_ssize_t i = 0, n = 0;
    // A count of 0 replaces every match. A negative count fails the test at once and leaves the
    // text unreplaced.
    while (count == 0 || n < count) {
        int r = nextSearch(p, st.get());
        if (r < 0) return nullptr;
        if (r == 0) break;
        Kv_ssize_t b = st->match_start, e = st->cursor;
        // i is the end of the last replaced match, and adjacent matches leave no gap to add.
        // Replacing b by X in "abc" collects [0, 1) = "a", then "X", sets i to 2, and the tail [2,
        // 3) adds "c".
        if (i < b) {
            Ref piece{stateSlice(st.get(), i, b)};
            if (!piece || KvList_Append(pieces.get(), piece.get()) < 0) return nullptr;
        }
        Ref item;
        if (literal) {
            item = Ref::borrow(filter.get());
        } else {
            // The status is given as 1 because nextSearch has just reported a match. The match
            // object is built before advance() changes match_start, from which its span is taken.
            Ref m{regex_match_from_state(mst, p, st.get(), 1)};
            if (!m) return nullptr;
            if (callable) item = Ref{KvObject_CallOneArg(filter.get(), m.get())};
            else item = Ref{regex_expand_template(asTemplate(filter.get()), asMatch(m.get()))};
            if (!item) return nullptr;
        }
        // None from a callable adds nothing, so the match is simply removed from the result. It
        // still counts in n.
        if (item.get() != Kv_None && KvList_Append(pieces.get(), item.get()) < 0) return nullptr;
        i = e;
        ++n;
        advance(st.get());
    }
    if (i < st->endpos) {
        Ref piece{stateSlice(st.get(), i, st->endpos)};
        if (!piece || KvList_Append(pieces.get(), piece.get()) < 0) return nullptr;
    }
    Ref joined;
    // The kind of the text, not that of the pattern or the replacement, decides whether bytes or
    // str pieces are joined. The separator is empty, so the pieces meet without anything in
    // between.
    if (st->is_bytes) {
        Ref empty{KvBytes_FromStringAndSize(nullptr, 0)};
        if (!empty) return nullptr;
        joined = Ref{KvBytes_Join(empty.get(), pieces.get())};
    } else {
        Ref empty{KvUnicode_FromString("")};
        if (!empty) return nullptr;
        joined = Ref{KvUnicode_Join(empty.get(), pieces.get())};
    }
    // For a failed join release() returns null with the error still set, so sub and the failure
    // case share this return.
    if (!joined || !withCount) return joined.release();
    // "N" hands the joined reference over to the tuple instead of adding one, which is why
    // release() is used; "n" takes the Kv_ssize_t count.
    return Kv_BuildValue("Nn", joined.release(), n);
}

KvObject *patternSub(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return substitute(self, args, nargs, kwnames, &subParser, false);
}
KvObject *patternSubn(KvObject *self, MethodArgs args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    return substitute(self, args, nargs, kwnames, &subnParser, true);
}

// Both copy methods return the same object with a new reference. The members and groupindex are
// exposed read-only, so sharing one pattern is not visible to the caller.
KvObject *patternCopy(KvObject *self, KvObject *) noexcept { return Kv_NewRef(self); }
KvObject *patternDeepcopy(KvObject *self, KvObject *) noexcept { return Kv_NewRef(self); }
// ---- the type --------------------------------------------------------------------------

KvObject *patternRepr(KvObject *self) noexcept {
    PatternObject *p = asPattern(self);
    static const struct {
        const char *name;
        int32_t bit;
    } names[] = {{"re.IGNORECASE", 0x2}, {"re.LOCALE", 0x4},  {"re.MULTILINE", 0x8}, {"re.DOTALL", 0x10},
                 {"re.UNICODE", 0x20},   {"re.VERBOSE", 0x40}, {"re.DEBUG", 0x80},     {"re.ASCII", 0x100}};
    int32_t flags = p->flags;
    // UNICODE is implied for a str pattern and is left out unless LOCALE or ASCII is set too. With
    // flags 0x22, masking by 0x124 gives 0x20, the bit is cleared, and only re.IGNORECASE is
    // shown.
    if (p->is_bytes == 0 && (flags & (0x4 | 0x20 | 0x100)) == 0x20) flags &= ~0x20;
    Ref parts{KvList_New(0)};
    if (!parts) return nullptr;
    for (const auto &n : names) {
        if (!(flags & n.bit)) continue;
        Ref s{KvUnicode_FromString(n.name)};
        if (!s || KvList_Append(parts.get(), s.get()) < 0) return nullptr;
        // Each named bit is removed from the local copy, so what remains after the loop has no
        // name and is printed in hex. Flags 0x203 give re.IGNORECASE|0x201.
        flags &= ~n.bit;
    }
    if (flags) {
        Ref s{KvUnicode_FromFormat("0x%x", static_cast<unsigned>(flags))};
        if (!s || KvList_Append(parts.get(), s.get()) < 0) return nullptr;
    }
    if (KvList_GET_SIZE(parts.get()) == 0) return KvUnicode_FromFormat("re.compile(%.200R)", p->pattern);
    Ref sep{KvUnicode_FromString("|")};
    if (!sep) return nullptr;
    Ref joined{KvUnicode_Join(sep.get(), parts.get())};
    if (!joined) return nullptr;
    return KvUnicode_FromFormat("re.compile(%.200R, %S)", p->pattern, joined.get());
}

Kv_hash_t patternHash(KvObject *self) noexcept {
    PatternObject *p = asPattern(self);
    Kv_hash_t h = KvObject_Hash(p->pattern);
    if (h == -1) return -1;
    // Mixes in only fields that patternRichcompare also compares, as equal patterns must have
    // equal hashes. A field added here but not there would break patterns used as dict keys.
    h ^= static_cast<Kv_hash_t>(p->is_bytes) ^ static_cast<Kv_hash_t>(p->flags) ^ p->code_size;
    h ^= Kv_HashBuffer(p->code, p->code_size * static_cast<Kv_ssize_t>(sizeof(uint32_t)));
    // -1 is reserved for a failed hash, so a computed -1 is changed to -2.
    return h == -1 ? -2 : h;
}

KvObject *patternRichcompare(KvObject *a, KvObject *b, int op) noexcept {
    if (op != KvCmp_EQUAL && op != KvCmp_NOT_EQUAL) Kv_RETURN_NOTIMPLEMENTED;
    // Requires the very same type object. Anything else is answered with NotImplemented, which
    // leaves the other operand its turn.
    if (KV_TYPE(b) != KV_TYPE(a)) Kv_RETURN_NOTIMPLEMENTED;
    int equal;
    if (a == b) {
        equal = 1;
    } else {
        PatternObject *x = asPattern(a), *y = asPattern(b);
        // The cheap fields come first, and the order matters: equal code_size is what keeps memcmp
        // within both programs, and equal is_bytes means a str source is not compared with a bytes
        // one.
        equal = x->flags == y->flags && x->is_bytes == y->is_bytes && x->code_size == y->code_size &&
                memcmp(x->code, y->code, static_cast<size_t>(x->code_size) * sizeof(uint32_t)) == 0;
        if (equal) {
            // Comparing the sources comes last because it can fail; a negative result is an error
            // and not "unequal".
            equal = KvObject_RichCompareBool(x->pattern, y->pattern, KvCmp_EQUAL);
            if (equal < 0) return nullptr;
        }
    }
    return KvBool_FromLong(op == KvCmp_EQUAL ? equal : !equal);
}

KvObject *patternGroupindex(KvObject *self, void *) noexcept {
    PatternObject *p = asPattern(self);
    // The proxy is a read-only view, so callers cannot alter the names this pattern uses. An empty
    // groupindex was not kept at compile time, and a fresh empty dict stands for it.
    if (p->groupindex) return KvDictProxy_New(p->groupindex);
    return KvDict_New();
}

int patternTraverse(KvObject *self, KvVisitFn visit, void *arg) noexcept {
    // An instance owns a reference to its type, dropped at the end of regex_dealloc, so the
    // collector has to see it as well. weakreflist is not visited since the pattern does not own
    // the weak references.
    Kv_VISIT(reinterpret_cast<KvObject *>(KV_TYPE(self)));
    PatternObject *p = asPattern(self);
    Kv_VISIT(p->groupindex);
    Kv_VISIT(p->indexgroup);
    Kv_VISIT(p->pattern);
    return 0;
}

int patternClear(KvObject *self) noexcept {
    PatternObject *p = asPattern(self);
    Kv_CLEAR(p->groupindex);
    Kv_CLEAR(p->indexgroup);
    Kv_CLEAR(p->pattern);
    return 0;
}

int patternRelease(KvObject *self) noexcept {
    // Weak references are cleared before the fields they could lead to are dropped. This step is
    // kept out of patternClear, which the collector calls through the tp_clear slot on an object
    // that is not yet being freed.
    if (asPattern(self)->weakreflist) KvObject_ClearWeakRefs(self);
    return patternClear(self);
}

void patternDealloc(KvObject *self) noexcept { regex_dealloc(self, patternRelease); }

#define KV_SRE_STRING_METHOD(name, fn, doc) \
    {name, KV_CFUNC(fn), METH_VECTOR | METH_KWARGS, name "($self, /, string, pos=0, endpos=sys.maxsize)\n--\n\n" doc}
// prefixmatch and match are two names for one function. The string methods go through the macro
// above, which joins the name, the shared signature and the description into one doc string.
KvMethodEntry patternMethods[] = {
    KV_SRE_STRING_METHOD("prefixmatch", patternMatch, "Matches zero or more characters at the beginning of the string."),
    KV_SRE_STRING_METHOD("match", patternMatch, "Matches zero or more characters at the beginning of the string."),
    KV_SRE_STRING_METHOD("fullmatch", patternFullmatch, "Matches against all of the string."),
    KV_SRE_STRING_METHOD("search", patternSearch,
                         "Scan through string looking for a match, and return a corresponding match object instance.\n\n"
                         "Return None if no position in the string matches."),
    {"sub", KV_CFUNC(patternSub), METH_VECTOR | METH_KWARGS,
     "sub($self, /, repl, string, count=0)\n--\n\n"
     "Return the string obtained by replacing the leftmost non-overlapping occurrences of pattern in string by the "
     "replacement repl."},
    {"subn", KV_CFUNC(patternSubn), METH_VECTOR | METH_KWARGS,
     "subn($self, /, repl, string, count=0)\n--\n\n"
     "Return the tuple (new_string, number_of_subs_made) found by replacing the leftmost non-overlapping occurrences "
     "of pattern with the replacement repl."},
    KV_SRE_STRING_METHOD("findall", patternFindall, "Return a list of all non-overlapping matches of pattern in string."),
    {"split", KV_CFUNC(patternSplit), METH_VECTOR | METH_KWARGS,
     "split($self, /, string, maxsplit=0)\n--\n\nSplit string by the occurrences of pattern."},
    KV_SRE_STRING_METHOD("finditer", patternFinditer,
                         "Return an iterator over all non-overlapping matches for the RE pattern in string.\n\n"
                         "For each match, the iterator returns a match object."),
    KV_SRE_STRING_METHOD("scanner", patternScanner, ""),
    {"__copy__", KV_CFUNC(patternCopy), METH_ZEROARGS, "__copy__($self, /)\n--\n\n"},
    {"__deepcopy__", KV_CFUNC(patternDeepcopy), METH_ONEARG, "__deepcopy__($self, memo, /)\n--\n\n"},
    {"__class_getitem__", KV_CFUNC(Kv_GenericAlias), METH_ONEARG | METH_CLASS,
     "Patterns are generic over the type of string they handle (str or bytes)"},
    {nullptr, nullptr, 0, nullptr},
};
#undef KV_SRE_STRING_METHOD

// The read-only flag matters for more than tidiness: flags and pattern feed patternHash, so a
// change after creation would lose the object in any dict that holds it. __weaklistoffset__ tells
// the type where its weak reference list lies.
KvMemberEntry patternMembers[] = {
    {"pattern", Kv_T_OBJREF, offsetof(PatternObject, pattern), Kv_READONLY,
     "The pattern string from which the RE object was compiled."},
    {"flags", Kv_T_INT, offsetof(PatternObject, flags), Kv_READONLY, "The regex matching flags."},
    {"groups", Kv_T_KVSSIZET, offsetof(PatternObject, groups), Kv_READONLY,
     "The number of capturing groups in the pattern."},
    {"__weaklistoffset__", Kv_T_KVSSIZET, offsetof(PatternObject, weakreflist), Kv_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

KvGetSetEntry patternGetset[] = {
    {"groupindex", patternGroupindex, nullptr, "A dictionary mapping group names to group numbers.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

KvSlotEntry patternSlots[] = {
    {Kv_tp_dealloc, reinterpret_cast<void *>(patternDealloc)},
    {Kv_tp_repr, reinterpret_cast<void *>(patternRepr)},
    {Kv_tp_hash, reinterpret_cast<void *>(patternHash)},
    {Kv_tp_doc, const_cast<char *>("Compiled regular expression object.")},
    {Kv_tp_richcompare, reinterpret_cast<void *>(patternRichcompare)},
    {Kv_tp_methods, patternMethods},
    {Kv_tp_members, patternMembers},
    {Kv_tp_getset, patternGetset},
    {Kv_tp_traverse, reinterpret_cast<void *>(patternTraverse)},
    {Kv_tp_clear, reinterpret_cast<void *>(patternClear)},
    {0, nullptr},
};

// The basic size stops where code begins and each item adds one 4-byte word, so a program of 10
// words takes offsetof(code) + 40 bytes. Direct instantiation is disallowed; patterns are made by
// compilePattern, which validates the program.
KvType_Spec patternSpec = {"re.Pattern", static_cast<int32_t>(offsetof(PatternObject, code)),
                           static_cast<int32_t>(sizeof(uint32_t)),
                           Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE |
                               Kv_TPFLAGS_DISALLOW_INSTANTIATION,
                           patternSlots};

/// `is_bytes` of a pattern source: 0 str, 1 bytes-like, -1 None; -2 with the error set.
int32_t sourceKind(KvObject *pattern) noexcept {
    // A None source is compatible with either kind of text, since regex_state_setup turns away
    // only 0 with bytes and 1 with str.
    if (pattern == Kv_None) return -1;
    if (KvUnicode_Check(pattern)) return 0;
    KvBufferView view;
    // The buffer is taken only to find out whether the source has one. It is released at once, as
    // the pattern keeps the object and not the view.
    if (regex_text_buffer(pattern, &view) < 0) return -2;
    KvBuffer_Release(&view);
    return 1;
}

bool typeArg(KvObject *v, bool ok, const char *arg, const char *want) noexcept {
    if (ok) return true;
    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "compile", arg, want,
                 v == Kv_None ? "None" : KV_TYPE(v)->tp_name);
    return false;
}

}  // namespace

KvTypeObject *makePatternType(KvObject *module) noexcept {
    // Creating the type from the module ties the two together, and stateOfObject depends on that
    // link.
    return reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &patternSpec, nullptr));
}

// Checks the six arguments, copies the program from the list into the object's own storage and
// validates it. The pattern object is created early, so from then on each failure is cleaned up by
// dropping self.
KvObject *compilePattern(KvObject *module, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames) noexcept {
    KvObject *argv[6];
    if (!unpackArgs(args, nargs, kwnames, &compileParser, 6, 6, argv)) return nullptr;
    KvObject *pattern = argv[0], *code = argv[2], *groupindex = argv[4], *indexgroup = argv[5];
    int flags = KvLong_AsInt(argv[1]);
    if (flags == -1 && KvErr_Occurred()) return nullptr;
    if (!typeArg(code, KvList_Check(code), "argument 'code'", "list")) return nullptr;
    Kv_ssize_t groups;
    if (!sizeArg(argv[3], &groups)) return nullptr;
    if (!typeArg(groupindex, KvDict_Check(groupindex), "argument 'groupindex'", "dict")) return nullptr;
    if (!typeArg(indexgroup, KvTuple_Check(indexgroup), "argument 'indexgroup'", "tuple")) return nullptr;

    RegexModuleState *mst = stateOfModule(module);
    Kv_ssize_t n = KvList_GET_SIZE(code);
    // The new object is not yet tracked by the collector and its fields hold no values. The owning
    // pointers are therefore nulled before the first step that can fail, because the deallocator
    // reads them.
    PatternObject *p = KvObject_GC_NewVar(PatternObject, mst->pattern_type, n);
    if (!p) return nullptr;
    Ref self{p};
    p->groups = groups;
    p->groupindex = p->indexgroup = p->weakreflist = nullptr;
    p->pattern = nullptr;
    p->flags = flags;
    p->is_bytes = 0;
    p->code_size = n;
    for (Kv_ssize_t i = 0; i < n; ++i) {
        // The list may shrink while an item's conversion runs Kavrel code.
        if (i >= KvList_GET_SIZE(code)) {
            // Only the first i words have been written. Cutting code_size to i keeps validation,
            // hashing and comparison away from the rest of the allocation.
            p->code_size = i;
            break;
        }
        uint32_t v;
        if (KvLong_AsUInt32(KvList_GET_ITEM(code, i), &v) < 0) {
            // The return drops the only reference and so runs regex_dealloc, which begins by
            // untracking the object. Tracking it first keeps the two steps paired.
            KvObject_GC_Track(p);
            return nullptr;
        }
        p->code[i] = v;
    }
    int32_t kind = sourceKind(pattern);
    if (kind == -2) {
        KvObject_GC_Track(p);
        return nullptr;
    }
    p->is_bytes = kind;
    p->pattern = Kv_NewRef(pattern);
    if (KvDict_GET_SIZE(groupindex) > 0) {
        p->groupindex = Kv_NewRef(groupindex);
        if (KvTuple_GET_SIZE(indexgroup) > 0) p->indexgroup = Kv_NewRef(indexgroup);
    }
    // Tracked only now that all the fields are final, so a collection cannot visit a half-filled
    // pattern.
    KvObject_GC_Track(p);
    // Runs after the copy, so what is checked is the object's own words and not the caller's list,
    // which can still change. On failure self drops the pattern and no caller gets to see it.
    if (!regex_program_is_valid(p->code, p->code_size, groups)) {
        KvErr_SetString(KvExc_RuntimeError, "invalid SRE code");
        return nullptr;
    }
    return self.release();
}

// Points the state at the text's own storage without copying it. The state then keeps a reference
// to the text and, for a bytes-like one, the buffer view, so the data stays in place until the
// state is released.
int regex_state_setup(MatchState *st, PatternObject *pattern, KvObject *text, Kv_ssize_t pos,
                      Kv_ssize_t endpos) noexcept {
    const void *data;
    Kv_ssize_t length;
    int32_t width, isBytes;
    KvBufferView view;
    bool held = false;
    if (KvUnicode_Check(text)) {
        if (pattern->is_bytes == 1) {
            KvErr_SetString(KvExc_TypeError, "cannot use a bytes pattern on a string-like object");
            return -1;
        }
        data = KvUnicode_DATA(text);
        length = KvUnicode_GET_LENGTH(text);
        // The kind of a str is also the size of its characters in bytes, 1, 2 or 4. The length is
        // in characters, and so are the positions.
        width = KvUnicode_KIND(text);
        isBytes = 0;
    } else {
        // The buffer is requested before the kinds are compared, so an object such as an int gets
        // the "expected string or bytes-like object" error whatever the pattern is.
        if (regex_text_buffer(text, &view) < 0) return -1;
        if (pattern->is_bytes == 0) {
            KvBuffer_Release(&view);
            KvErr_SetString(KvExc_TypeError, "cannot use a string pattern on a bytes-like object");
            return -1;
        }
        held = true;
        data = view.data;
        length = view.byte_len;
        width = 1;
        isBytes = 1;
    }
    if (regex_state_init_raw(st, data, length, width, pattern->groups, pos, endpos) < 0) {
        // The state has not taken over the view yet, and StateGuard skips a state whose setup
        // failed, so the view must be given back here.
        if (held) KvBuffer_Release(&view);
        return -1;
    }
    if (held) {
        // From here the view belongs to the state, and buffer_held records that there is one to
        // release.
        st->text_buffer = view;
        st->buffer_held = 1;
    }
    st->is_bytes = isBytes;
    st->text_object = Kv_NewRef(text);
    return 0;
}

KvObject *regex_text_slice(KvObject *text, int32_t isBytes, const void *data, Kv_ssize_t i, Kv_ssize_t j) noexcept {
    if (!isBytes) {
        // A slice that covers the whole text returns the text itself. The exact-type check keeps
        // an instance of a str subclass from being handed out as a plain slice; it goes through
        // KvUnicode_Substring instead.
        if (KvUnicode_CheckExact(text) && i == 0 && j == KvUnicode_GET_LENGTH(text)) return Kv_NewRef(text);
        return KvUnicode_Substring(text, i, j);
    }
    if (KvBytes_CheckExact(text) && i == 0 && j == KvBytes_GET_SIZE(text)) return Kv_NewRef(text);
    // Text from other bytes-like objects, such as a bytearray, comes out as new bytes. The indices
    // are byte offsets here, so i = 2 and j = 5 copy 3 bytes starting at data + 2.
    return KvBytes_FromStringAndSize(static_cast<const char *>(data) + i, j - i);
}

int regex_text_buffer(KvObject *text, KvBufferView *view) noexcept {
    if (KvObject_GetBuffer(text, view, KvBUF_SIMPLE) < 0) {
        // The buffer protocol's own error is replaced by one that names the type of the argument.
        // On each failure the view is not held, so callers release it only after a 0.
        KvErr_Clear();
        KvErr_Format(KvExc_TypeError, "expected string or bytes-like object, got '%.200s'", KV_TYPE(text)->tp_name);
        return -1;
    }
    if (!view->data) {
        KvBuffer_Release(view);
        KvErr_SetString(KvExc_ValueError, "Buffer is NULL");
        return -1;
    }
    return 0;
}

int regex_status_error(int64_t status) noexcept {
    // A pending exception wins over the status and is kept as it is, even when the status is not
    // negative. A bare negative status gets an exception chosen by its value, with RuntimeError
    // for those not listed.
    if (KvErr_Occurred()) return -1;
    if (status >= 0) return 0;
    if (status == kErrMemory) KvErr_NoMemory();
    else if (status == -3) KvErr_SetString(KvExc_RecursionError, "maximum recursion limit exceeded");
    else KvErr_SetString(KvExc_RuntimeError, "internal error in regular expression engine");
    return -1;
}

}  // namespace kv::sre
