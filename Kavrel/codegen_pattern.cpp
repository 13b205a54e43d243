// Kavrel/codegen_pattern.cpp: the `match` statement. Each pattern compiles to tests that
// jump to a failure path; captured values collect on the stack and are stored only when
// the whole case has matched.
// Invariant: jumping to failure label n pops n items (the items kept above the subject and
// the values captured so far) and then continues with the case's failure exit.

#include "codegen_impl.h"

#include "kvmem.h"
#include "listobject.h"
#include "longobject.h"
#include "setobject.h"
#include "tupleobject.h"

namespace kv::cg {
namespace {

// One instance serves a whole `match` statement and is reset for each case. orPattern saves it and
// gives each alternative fresh captures and labels. Both counters must mirror the emitted stack
// effects exactly, since they select the failure label.
struct PatternState {
    KvObject *captures = nullptr;      // list of names; the first one's value is topmost
    int irrefutable_ok = 0;            // a bare capture or wildcard may appear here
    int32_t *failure_labels = nullptr; // KvMem_Malloc'ed
    int64_t failure_label_count = 0;
    int64_t kept_above = 0;            // stack items above the subject that stay above captures
};

int pattern(KvCompiler *c, KvAstPattern *p, PatternState *pc);

Kv_ssize_t ncaptures(const PatternState *pc) { return KvList_GET_SIZE(pc->captures); }

bool isWildcard(const KvAstPattern *p) {
    return p->kind == KvAstKind_MatchAs && p->v.MatchAs.pattern == nullptr && p->v.MatchAs.name == nullptr;
}

bool isStarWildcard(const KvAstPattern *p) {
    return p->kind == KvAstKind_MatchStar && p->v.MatchStar.name == nullptr;
}

void freeLabels(PatternState *pc) {
    KvMem_Free(pc->failure_labels);
    pc->failure_labels = nullptr;
    pc->failure_label_count = 0;
}

// Makes labels 0 to n available. Existing labels keep their index, because jumps to them may
// already have been emitted, and a failed reallocation leaves the old array in place for the
// caller to free.
int growFailureLabels(KvCompiler *c, PatternState *pc, int64_t n) {
    if (pc->failure_label_count >= n + 1) return 0;
    if (n < 0 || n + 1 > static_cast<int64_t>(SIZE_MAX / sizeof(int32_t)) || n >= INT32_MAX) {
        KvErr_NoMemory();
        return -1;
    }
    auto *labels = static_cast<int32_t *>(KvMem_Realloc(pc->failure_labels, (n + 1) * sizeof(int32_t)));
    if (labels == nullptr) {
        KvErr_NoMemory();
        return -1;
    }
    for (int64_t i = pc->failure_label_count; i <= n; i++) labels[i] = newLabel(c);
    pc->failure_labels = labels;
    pc->failure_label_count = n + 1;
    return 0;
}

// The label index is the number of items to discard. With one kept item and two captures the jump
// goes to label 3. The count must describe the stack after the jump has popped its condition.
int jumpToFailure(KvCompiler *c, Loc loc, PatternState *pc, int opcode) {
    int64_t n = pc->kept_above + ncaptures(pc);
    if (growFailureLabels(c, pc, n) < 0) return -1;
    return emit(c, loc, opcode, pc->failure_labels[n]);
}

int failureChain(KvCompiler *c, Loc loc, PatternState *pc) {
    if (pc->failure_label_count == 0) return 0;
    int r = 0;
    // Binding from the highest label down makes the pops fall through. With labels 0 to 2, a jump
    // to label 2 runs two POP_TOPs, a jump to label 1 runs one, and both arrive at label 0.
    for (int64_t i = pc->failure_label_count - 1; i >= 1 && r == 0; i--) {
        if (useLabel(c, pc->failure_labels[i]) || emit(c, loc, POP_TOP)) r = -1;
    }
    if (r == 0 && useLabel(c, pc->failure_labels[0])) r = -1;
    freeLabels(pc);
    return r;
}

// Moves the top of the stack down below `k - 1` items.
int rotate(KvCompiler *c, Loc loc, int64_t k) {
    // For k = 3, SWAP 3 and SWAP 2 turn [a, b, c] into [c, a, b], with the top on the right. For k
    // of 1 or less nothing is emitted.
    for (int64_t i = k; i >= 2; i--) {
        if (emit(c, loc, SWAP, static_cast<int>(i))) return -1;
    }
    return 0;
}

int capture(KvCompiler *c, Loc loc, KvObject *name, PatternState *pc) {
    if (name == nullptr) return emit(c, loc, POP_TOP);
    int dup = KvSequence_Contains(pc->captures, name);
    if (dup < 0) return -1;
    if (dup) return _KvCompile_RaiseSyntaxError(c, loc, "multiple assignments to name %R in pattern", name);
    // The value goes below the kept items and all earlier captures, which is why the first name's
    // value ends up topmost. The name is appended only afterwards, because the depth uses the old
    // count.
    if (rotate(c, loc, pc->kept_above + ncaptures(pc) + 1) < 0) return -1;
    return KvList_Append(pc->captures, name);
}

// Inside a larger pattern a bare name or wildcard makes no later case unreachable, so it is
// allowed here and the former setting is put back afterwards.
int subpattern(KvCompiler *c, KvAstPattern *p, PatternState *pc) {
    int saved = pc->irrefutable_ok;
    pc->irrefutable_ok = 1;
    int r = pattern(c, p, pc);
    pc->irrefutable_ok = saved;
    return r;
}

int valuePattern(KvCompiler *c, KvAstPattern *p, PatternState *pc) {
    Loc loc = locOf(p);
    KvAstExpr *value = p->v.MatchValue.value;
    if (value->kind != KvAstKind_Constant && value->kind != KvAstKind_Attribute) {
        return _KvCompile_RaiseSyntaxError(c, loc, "patterns may only match literals and attribute lookups");
    }
    if (_KvEmit_Expression(c, value, 0) || _KvEmit_CompareOp(c, loc, KvAst_Eq) || emit(c, loc, TO_BOOL)) return -1;
    return jumpToFailure(c, loc, pc, POP_JUMP_IF_FALSE);
}

int singletonPattern(KvCompiler *c, KvAstPattern *p, PatternState *pc) {
    Loc loc = locOf(p);
    // IS_OP already yields a bool, so unlike valuePattern this needs no TO_BOOL before the jump.
    if (_KvEmit_LoadConst(c, loc, p->v.MatchSingleton.value) || emit(c, loc, IS_OP, 0)) return -1;
    return jumpToFailure(c, loc, pc, POP_JUMP_IF_FALSE);
}

int unpackItems(KvCompiler *c, Loc loc, KvAstPatternSeq *pats, PatternState *pc) {
    Kv_ssize_t n = kvAstSeqLen(pats);
    bool seen_star = false;
    for (Kv_ssize_t i = 0; i < n; i++) {
        if (pats->elements[i]->kind != KvAstKind_MatchStar) continue;
        if (seen_star) return _KvCompile_RaiseSyntaxError(c, loc, "multiple starred expressions in sequence pattern");
        if (i >= 256 || n - i - 1 >= 8388607) {
            return _KvCompile_RaiseSyntaxError(c, loc, "too many expressions in star-unpacking sequence pattern");
        }
        // The low byte holds the number of items before the star and the higher bits the number
        // after it. For `[a, *r, b, c]` that is 1 + 2 * 256 = 513. The limits above keep the first
        // count within its byte and the operand within an int.
        if (emit(c, loc, UNPACK_EX, static_cast<int>(i + (n - i - 1) * 256))) return -1;
        seen_star = true;
    }
    if (!seen_star && emit(c, loc, UNPACK_SEQUENCE, static_cast<int>(n))) return -1;
    // The unpacked items all lie above the captures. Each is taken out of the count just before
    // its subpattern runs, because that subpattern consumes it, leaving only the items still
    // waiting.
    pc->kept_above += n;
    for (Kv_ssize_t i = 0; i < n; i++) {
        pc->kept_above--;
        if (subpattern(c, pats->elements[i], pc) < 0) return -1;
    }
    return 0;
}

// Used when the star is a wildcard: fetching single items by index avoids building a list for the
// starred part. The subject stays on the stack for the whole loop and is popped at the end.
int indexItems(KvCompiler *c, Loc loc, KvAstPatternSeq *pats, Kv_ssize_t star, PatternState *pc) {
    Kv_ssize_t n = kvAstSeqLen(pats);
    pc->kept_above++;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstPattern *sub = pats->elements[i];
        if (i == star || isWildcard(sub)) continue;
        if (emit(c, loc, COPY, 1)) return -1;
        if (i < star) {
            if (_KvEmit_LoadConstSteal(c, loc, KvLong_FromSsize_t(i))) return -1;
        } else if (emit(c, loc, GET_LEN) || _KvEmit_LoadConstSteal(c, loc, KvLong_FromSsize_t(n - i)) ||
                   emit(c, loc, BINARY_OP, kv::NB_SUBTRACT)) {
            return -1;
        }
        if (emit(c, loc, BINARY_OP, kv::NB_SUBSCR) || subpattern(c, sub, pc)) return -1;
    }
    pc->kept_above--;
    return emit(c, loc, POP_TOP);
}

int sequencePattern(KvCompiler *c, KvAstPattern *p, PatternState *pc) {
    Loc loc = locOf(p);
    KvAstPatternSeq *pats = p->v.MatchSequence.patterns;
    Kv_ssize_t n = kvAstSeqLen(pats);
    Kv_ssize_t star = -1;
    bool only_wildcards = true, star_wildcard = false;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstPattern *sub = pats->elements[i];
        if (sub->kind == KvAstKind_MatchStar) {
            if (star >= 0) return _KvCompile_RaiseSyntaxError(c, loc, "multiple starred names in sequence pattern");
            star = i;
            star_wildcard = isStarWildcard(sub);
        }
        only_wildcards = only_wildcards && (isWildcard(sub) || isStarWildcard(sub));
    }
    // The subject stays on the stack during the type and length tests, so a failing test has to
    // discard it too.
    pc->kept_above++;
    if (emit(c, loc, MATCH_SEQUENCE) || jumpToFailure(c, loc, pc, POP_JUMP_IF_FALSE)) return -1;
    // Without a star the length must be exactly n. With one it must be at least n - 1, as the star
    // may match nothing; a lone star accepts any length and needs no test.
    if (star < 0) {
        if (emit(c, loc, GET_LEN) || _KvEmit_LoadConstSteal(c, loc, KvLong_FromSsize_t(n)) ||
            _KvEmit_CompareOp(c, loc, KvAst_Eq) || jumpToFailure(c, loc, pc, POP_JUMP_IF_FALSE))
            return -1;
    } else if (n >= 2) {
        if (emit(c, loc, GET_LEN) || _KvEmit_LoadConstSteal(c, loc, KvLong_FromSsize_t(n - 1)) ||
            _KvEmit_CompareOp(c, loc, KvAst_GtE) || jumpToFailure(c, loc, pc, POP_JUMP_IF_FALSE))
            return -1;
    }
    pc->kept_above--;
    if (only_wildcards) return emit(c, loc, POP_TOP);
    if (star_wildcard) return indexItems(c, loc, pats, star, pc);
    return unpackItems(c, loc, pats, pc);
}

int mappingPattern(KvCompiler *c, KvAstPattern *p, PatternState *pc) {
    Loc loc = locOf(p);
    KvAstExprSeq *keys = p->v.MatchMapping.keys;
    KvAstPatternSeq *pats = p->v.MatchMapping.patterns;
    KvObject *rest = p->v.MatchMapping.rest;
    Kv_ssize_t n = kvAstSeqLen(keys), npats = kvAstSeqLen(pats);
    if (n != npats) {
        return _KvCompile_RaiseSyntaxError(c, loc, "keys (%d) / patterns (%d) length mismatch in mapping pattern",
                                           static_cast<int>(n), static_cast<int>(npats));
    }
    pc->kept_above++;
    if (emit(c, loc, MATCH_MAPPING) || jumpToFailure(c, loc, pc, POP_JUMP_IF_FALSE)) return -1;
    if (n == 0 && rest == nullptr) {
        pc->kept_above--;
        return emit(c, loc, POP_TOP);
    }
    if (n > 0 && (emit(c, loc, GET_LEN) || _KvEmit_LoadConstSteal(c, loc, KvLong_FromSsize_t(n)) ||
                  _KvEmit_CompareOp(c, loc, KvAst_GtE) || jumpToFailure(c, loc, pc, POP_JUMP_IF_FALSE)))
        return -1;
    if (n - 1 > INT32_MAX) return _KvCompile_RaiseSyntaxError(c, loc, "too many sub-patterns in mapping pattern");
    KvObject *seen = KvSet_New(nullptr);
    if (seen == nullptr) return -1;
    int r = 0;
    for (Kv_ssize_t i = 0; i < n && r == 0; i++) {
        KvAstExpr *key = keys->elements[i];
        if (key == nullptr) {
            r = _KvCompile_RaiseSyntaxError(c, locOf(pats->elements[i]),
                                            "can't use NULL keys in MatchMapping (set 'rest' parameter instead)");
        } else if (key->kind == KvAstKind_Constant) {
            // Only constant keys can be compared at compile time; the values of attribute keys are
            // not known yet, so they are not checked for duplicates.
            int dup = KvSet_Contains(seen, key->v.Constant.value);
            if (dup < 0 || (dup == 0 && KvSet_Add(seen, key->v.Constant.value) < 0)) r = -1;
            else if (dup) r = _KvCompile_RaiseSyntaxError(c, loc, "mapping pattern checks duplicate key (%R)",
                                                          key->v.Constant.value);
            else r = _KvEmit_Expression(c, key, 0);
        } else if (key->kind == KvAstKind_Attribute) {
            r = _KvEmit_Expression(c, key, 0);
        } else {
            r = _KvCompile_RaiseSyntaxError(c, loc, "mapping pattern keys may only match literals and attribute lookups");
        }
    }
    Kv_DECREF(seen);
    if (r < 0) return -1;
    if (emit(c, loc, BUILD_TUPLE, static_cast<int>(n)) || emit(c, loc, MATCH_KEYS)) return -1;
    // MATCH_KEYS leaves [subject, keys, values], where values is None if a key was missing. The
    // two new entries must be counted before the None test, so that its failure path pops all
    // three.
    pc->kept_above += 2;
    if (emit(c, loc, COPY, 1) || _KvEmit_LoadConst(c, loc, Kv_None) || emit(c, loc, IS_OP, 1) ||
        jumpToFailure(c, loc, pc, POP_JUMP_IF_FALSE) || emit(c, loc, UNPACK_SEQUENCE, static_cast<int>(n)))
        return -1;
    // Unpacking replaces the values tuple with n items, a net change of n - 1. After the loop only
    // the subject and the keys are left, and these account for the 2 subtracted below.
    pc->kept_above += n - 1;
    for (Kv_ssize_t i = 0; i < n; i++) {
        pc->kept_above--;
        if (subpattern(c, pats->elements[i], pc) < 0) return -1;
    }
    pc->kept_above -= 2;
    if (rest != nullptr) {
        // Copy the subject into a new dict and delete every matched key from it.
        if (emit(c, loc, BUILD_MAP, 0) || emit(c, loc, SWAP, 3) || emit(c, loc, DICT_UPDATE, 2) ||
            emit(c, loc, UNPACK_SEQUENCE, static_cast<int>(n)))
            return -1;
        // The stack is [rest, keys...]. COPY j + 1 reaches past the j remaining keys to the dict,
        // and DELETE_SUBSCR consumes that copy and one key, so the loop ends with the dict alone
        // on top.
        for (Kv_ssize_t j = n; j >= 1; j--) {
            if (emit(c, loc, COPY, static_cast<int>(j + 1)) || emit(c, loc, SWAP, 2) || emit(c, loc, DELETE_SUBSCR))
                return -1;
        }
        return capture(c, loc, rest, pc);
    }
    if (emit(c, loc, POP_TOP) || emit(c, loc, POP_TOP)) return -1;
    return 0;
}

int classPattern(KvCompiler *c, KvAstPattern *p, PatternState *pc) {
    Loc loc = locOf(p);
    KvAstPatternSeq *pos = p->v.MatchClass.patterns;
    KvAstIdentifierSeq *attrs = p->v.MatchClass.kwd_attrs;
    KvAstPatternSeq *kwps = p->v.MatchClass.kwd_patterns;
    Kv_ssize_t np = kvAstSeqLen(pos), nk = kvAstSeqLen(attrs), nkp = kvAstSeqLen(kwps);
    if (nk != nkp) {
        return _KvCompile_RaiseSyntaxError(c, loc, "kwd_attrs (%d) / kwd_patterns (%d) length mismatch in class pattern",
                                           static_cast<int>(nk), static_cast<int>(nkp));
    }
    if (np > INT32_MAX || np + nk - 1 > INT32_MAX) {
        return _KvCompile_RaiseSyntaxError(c, loc, "too many sub-patterns in class pattern %R", p->v.MatchClass.cls);
    }
    // Compares each pair of names and reports a repetition at the later of the two patterns.
    for (Kv_ssize_t i = 0; i < nk; i++) {
        for (Kv_ssize_t j = i + 1; j < nk; j++) {
            if (KvUnicode_Compare(attrs->elements[i], attrs->elements[j]) == 0) {
                return _KvCompile_RaiseSyntaxError(c, locOf(kwps->elements[j]),
                                                   "attribute name repeated in class pattern: %U", attrs->elements[j]);
            }
        }
    }
    if (_KvEmit_Expression(c, p->v.MatchClass.cls, 0) < 0) return -1;
    // Without subpatterns there is nothing to extract. The instance test consumes both the subject
    // and the class, so a failure has no extra item to pop.
    if (np == 0 && nk == 0) {
        if (emit(c, loc, CALL_INTRINSIC_2, kv::INTRINSIC_MATCH_CLASS_ISINSTANCE)) return -1;
        return jumpToFailure(c, loc, pc, POP_JUMP_IF_FALSE);
    }
    KvObject *names = KvTuple_New(nk);
    if (names == nullptr) return -1;
    for (Kv_ssize_t i = 0; i < nk; i++) {
        // The tuple takes over a reference to each name, while the syntax tree keeps its own.
        Kv_INCREF(attrs->elements[i]);
        KvTuple_SET_ITEM(names, i, attrs->elements[i]);
    }
    if (_KvEmit_LoadConstSteal(c, loc, names) || emit(c, loc, MATCH_CLASS, static_cast<int>(np)) ||
        emit(c, loc, COPY, 1) || _KvEmit_LoadConst(c, loc, Kv_None) || emit(c, loc, IS_OP, 1))
        return -1;
    // MATCH_CLASS has replaced subject, class and names with one result, a tuple of attributes or
    // None, and that result is still on the stack if the test fails.
    pc->kept_above++;
    if (jumpToFailure(c, loc, pc, POP_JUMP_IF_FALSE) || emit(c, loc, UNPACK_SEQUENCE, static_cast<int>(np + nk)))
        return -1;
    pc->kept_above += np + nk - 1;
    for (Kv_ssize_t i = 0; i < np + nk; i++) {
        KvAstPattern *sub = i < np ? pos->elements[i] : kwps->elements[i - np];
        pc->kept_above--;
        if (isWildcard(sub) ? emit(c, loc, POP_TOP) : subpattern(c, sub, pc)) return -1;
    }
    return 0;
}

int asPattern(KvCompiler *c, KvAstPattern *p, PatternState *pc) {
    Loc loc = locOf(p);
    KvObject *name = p->v.MatchAs.name;
    if (p->v.MatchAs.pattern != nullptr) {
        // The copy is consumed by the inner pattern, while the original waits above the captures
        // and is bound to the name only after the inner pattern has matched.
        pc->kept_above++;
        if (emit(c, loc, COPY, 1) || pattern(c, p->v.MatchAs.pattern, pc)) return -1;
        pc->kept_above--;
        return capture(c, loc, name, pc);
    }
    // A plain name or wildcard matches everything, so at the top level it is accepted only where
    // `irrefutable_ok` says that nothing after it is cut off.
    if (!pc->irrefutable_ok) {
        if (name != nullptr) {
            return _KvCompile_RaiseSyntaxError(c, loc, "name capture %R makes remaining patterns unreachable", name);
        }
        return _KvCompile_RaiseSyntaxError(c, loc, "wildcard makes remaining patterns unreachable");
    }
    return capture(c, loc, name, pc);
}

KvObject *bindsText(KvObject *list) {
    if (KvList_GET_SIZE(list) == 0) return KvUnicode_FromString("nothing");
    Kv_INCREF(list);
    return list;
}

// Brings the alternative's captures into the control order, on the stack and in the list.
int reorderCaptures(KvCompiler *c, Loc loc, KvObject *control, PatternState *pc) {
    Kv_ssize_t n = KvList_GET_SIZE(control);
    // Works from the last position down, so the names beyond `ci` are already in place and `s`
    // cannot exceed `ci`. For captures [b, a] and control [a, b], ci = 1 finds b at s = 0, and
    // moving the head [b] behind the middle [a] gives [a, b].
    for (Kv_ssize_t ci = n - 1; ci >= 0; ci--) {
        Kv_ssize_t s = KvSequence_Index(pc->captures, KvList_GET_ITEM(control, ci));
        if (s < 0) return -1;
        if (s == ci) continue;
        KvObject *head = KvList_GetSlice(pc->captures, 0, s + 1);
        KvObject *middle = KvList_GetSlice(pc->captures, s + 1, ci + 1);
        int r = -1;
        if (head != nullptr && middle != nullptr && KvList_SetSlice(pc->captures, 0, ci - s, middle) == 0 &&
            KvList_SetSlice(pc->captures, ci - s, ci + 1, head) == 0)
            r = 0;
        Kv_XDECREF(head);
        Kv_XDECREF(middle);
        if (r < 0) return -1;
        // The same move on the stack: rotating s + 1 times at depth ci + 1 sends the topmost s + 1
        // values below the others.
        for (Kv_ssize_t k = 0; k <= s; k++) {
            if (rotate(c, loc, ci + 1) < 0) return -1;
        }
    }
    return 0;
}

int alternativeBindsSame(KvCompiler *c, Loc loc, KvObject *control, PatternState *pc, Kv_ssize_t i) {
    Kv_ssize_t n = KvList_GET_SIZE(control);
    // A pattern cannot capture a name twice, so equal sizes plus the presence of each control name
    // prove that the two sets are the same.
    bool same = KvList_GET_SIZE(pc->captures) == n;
    for (Kv_ssize_t k = 0; same && k < n; k++) {
        int in = KvSequence_Contains(pc->captures, KvList_GET_ITEM(control, k));
        if (in < 0) return -1;
        same = in == 1;
    }
    if (same) return 0;
    KvObject *first = bindsText(control), *other = bindsText(pc->captures);
    if (first != nullptr && other != nullptr) {
        _KvCompile_RaiseSyntaxError(c, loc, "alternative patterns bind different names (pattern 1 binds %S, pattern %zd binds %S)",
                                    first, i + 1, other);
    }
    Kv_XDECREF(first);
    Kv_XDECREF(other);
    return -1;
}

// Tries the alternatives on copies of the subject. The first one's captures become the control
// order, and later ones must bind the same names and are rearranged to match, so the code after
// `end` sees one stack layout whichever alternative succeeded.
int orPattern(KvCompiler *c, KvAstPattern *p, PatternState *pc) {
    Loc loc = locOf(p);
    KvAstPatternSeq *alts = p->v.MatchOr.patterns;
    Kv_ssize_t m = kvAstSeqLen(alts);
    int end = newLabel(c);
    PatternState old = *pc;
    KvObject *control = nullptr;
    int r = 0;
    for (Kv_ssize_t i = 0; i < m && r == 0; i++) {
        KvAstPattern *alt = alts->elements[i];
        Loc aloc = locOf(alt);
        pc->captures = KvList_New(0);
        // An alternative that matches everything would hide those after it, so only the last one
        // inherits the outer permission.
        pc->irrefutable_ok = i == m - 1 ? old.irrefutable_ok : 0;
        pc->failure_labels = nullptr;
        pc->failure_label_count = 0;
        pc->kept_above = 0;
        if (pc->captures == nullptr || emit(c, aloc, COPY, 1) || pattern(c, alt, pc)) {
            r = -1;
        } else if (i == 0) {
            control = pc->captures;
            Kv_INCREF(control);
        } else if (alternativeBindsSame(c, loc, control, pc, i) || reorderCaptures(c, aloc, control, pc)) {
            r = -1;
        }
        // The failure chain drops whatever this alternative had left, so the next one starts with
        // the original subject on top.
        if (r == 0 && (emit(c, aloc, JUMP, end) || failureChain(c, aloc, pc))) r = -1;
        freeLabels(pc);
        Kv_XDECREF(pc->captures);
    }
    *pc = old;
    if (r == 0 && (emit(c, loc, POP_TOP) || jumpToFailure(c, loc, pc, JUMP) || useLabel(c, end))) r = -1;
    if (r == 0 && control != nullptr) {
        Kv_ssize_t n = KvList_GET_SIZE(control);
        // The depth spans the n new values, the subject, the kept items and the earlier captures.
        // It stays the same in each round, because a value moved to the bottom still lies within
        // that span. Afterwards the subject is on top for the final POP_TOP.
        int64_t rot = n + 1 + pc->kept_above + ncaptures(pc);
        for (Kv_ssize_t k = 0; k < n && r == 0; k++) {
            KvObject *name = KvList_GET_ITEM(control, k);
            int dup = KvSequence_Contains(pc->captures, name);
            if (dup < 0 || rotate(c, loc, rot) < 0) r = -1;
            else if (dup) r = _KvCompile_RaiseSyntaxError(c, loc, "multiple assignments to name %R in pattern", name);
            else r = KvList_Append(pc->captures, name);
        }
    }
    Kv_XDECREF(control);
    if (r < 0) return -1;
    return emit(c, loc, POP_TOP);
}

int pattern(KvCompiler *c, KvAstPattern *p, PatternState *pc) {
    if (guardStack() < 0) return -1;
    switch (p->kind) {
        case KvAstKind_MatchValue: return valuePattern(c, p, pc);
        case KvAstKind_MatchSingleton: return singletonPattern(c, p, pc);
        case KvAstKind_MatchSequence: return sequencePattern(c, p, pc);
        case KvAstKind_MatchMapping: return mappingPattern(c, p, pc);
        case KvAstKind_MatchClass: return classPattern(c, p, pc);
        case KvAstKind_MatchStar: return capture(c, locOf(p), p->v.MatchStar.name, pc);
        case KvAstKind_MatchAs: return asPattern(c, p, pc);
        case KvAstKind_MatchOr: return orPattern(c, p, pc);
        default:
            return _KvCompile_RaiseSyntaxError(c, locOf(p), "invalid match pattern node in AST (kind=%d)", p->kind);
    }
}

// Storing in list order matches the stack, since the first name's value is topmost.
int storeCaptures(KvCompiler *c, Loc loc, PatternState *pc) {
    for (Kv_ssize_t i = 0; i < ncaptures(pc); i++) {
        if (_KvEmit_NameAccess(c, loc, KvList_GET_ITEM(pc->captures, i), KvAst_Store) < 0) return -1;
    }
    return 0;
}

int matchCases(KvCompiler *c, KvAstStmt *s, PatternState *pc) {
    KvAstMatchCaseSeq *cases = s->v.Match.cases;
    Kv_ssize_t n = kvAstSeqLen(cases);
    if (_KvEmit_Expression(c, s->v.Match.subject, 0) < 0) return -1;
    int end = newLabel(c);
    // A final wildcard case needs no test and no subject, so it is generated separately after the
    // loop. A lone wildcard case still goes through the loop.
    bool has_default = n > 1 && isWildcard(cases->elements[n - 1]->pattern);
    Kv_ssize_t compiled = has_default ? n - 1 : n;
    static constexpr Loc kNextLoc = kvNextLocation;
    for (Kv_ssize_t i = 0; i < compiled; i++) {
        KvAstMatchCase *m = cases->elements[i];
        Loc ploc = locOf(m->pattern);
        bool last_here = i == compiled - 1;
        // All compiled cases but the last work on a copy, leaving the subject for the next case.
        // The last one consumes the subject itself.
        if (!last_here && emit(c, ploc, COPY, 1)) return -1;
        pc->captures = KvList_New(0);
        if (pc->captures == nullptr) return -1;
        // A guard can reject a match, so a case that has one may use a catch-all pattern without
        // making later cases unreachable.
        pc->irrefutable_ok = m->guard != nullptr || i == n - 1;
        pc->failure_labels = nullptr;
        pc->failure_label_count = 0;
        pc->kept_above = 0;
        int r = pattern(c, m->pattern, pc) || storeCaptures(c, ploc, pc);
        Kv_CLEAR(pc->captures);
        if (r) return -1;
        // The captures have been stored by now, so the guard can read the names and a false guard
        // has nothing to pop, hence label 0. That label may not exist yet if the pattern contained
        // no test.
        if (m->guard != nullptr &&
            (growFailureLabels(c, pc, 0) || _KvGen_JumpIf(c, ploc, m->guard, pc->failure_labels[0], 0)))
            return -1;
        if (!last_here && emit(c, kNextLoc, POP_TOP)) return -1;
        if (statements(c, m->body) || emit(c, kNoLoc, JUMP, end) || failureChain(c, ploc, pc)) return -1;
    }
    if (has_default) {
        KvAstMatchCase *m = cases->elements[n - 1];
        Loc ploc = locOf(m->pattern);
        // The subject is already gone here, and a false guard can leave directly through `end`.
        if (emit(c, ploc, NOP) || (m->guard && _KvGen_JumpIf(c, ploc, m->guard, end, 0)) || statements(c, m->body))
            return -1;
    }
    return useLabel(c, end);
}

}  // namespace
}  // namespace kv::cg

using namespace kv::cg;

// Owns the cleanup for matchCases, which returns early on errors. On success the captures were
// cleared and the labels freed case by case, so both calls then receive null.
int _KvEmit_MatchStatement(KvCompiler *c, KvAstStmt *s) noexcept {
    PatternState pc;
    int r = matchCases(c, s, &pc);
    Kv_XDECREF(pc.captures);
    KvMem_Free(pc.failure_labels);
    return r;
}
