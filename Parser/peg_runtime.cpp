// Parser/peg_runtime.cpp: the parser record, the token buffer filled lazily from the tokenizer,
// the memo, and the support functions every generated rule calls (token tests, soft keywords,
// names, numbers, the fast atom path, the depth guard).
// Invariant: tokens[0..fill) are filled records; slots [fill, size) are zeroed records that belong
// to blocks starting at slots 1, 2, 4, ... (slot 0 has a block of its own).

#include "internal/parser.h"

#include <string.h>

#include "Kavrel.h"
#include "internal/state.h"
#include "peg_internal.h"

namespace kv::peg {
namespace {

// Sizes double from 1, so they hit this value exactly. One more doubling would be 1 << 31, which
// does not fit in int32_t.
constexpr int32_t kMaxTokens = 1 << 30;
// Distance in bytes above the soft stack limit at which _KvParser_EnterRule begins to ask for the
// exact answer.
constexpr uintptr_t kStackMargin = 16 * 1024;

// Tells which token types get a bytes copy of their source text in _KvParser_ReadToken. Other
// types keep null bytes, and tokenText returns null for them.
bool hasText(int type) {
    switch (type) {
    case NAME: case NUMBER: case STRING: case NOTEQUAL: case TYPE_COMMENT:
    case FSTRING_START: case FSTRING_MIDDLE: case FSTRING_END:
    case TSTRING_START: case TSTRING_MIDDLE: case TSTRING_END:
        return true;
    default:
        return false;
    }
}

// Keywords are grouped by length: keywords[n] is the list for n bytes, ended by an entry with null
// text, so a name is compared with words of its own length alone. Until tables are installed
// n_keyword_lists is -1, and names stay NAME.
int keywordType(const KvPegParser *p, const char *s, Kv_ssize_t n) {
    if (p->n_keyword_lists <= 0 || n >= p->n_keyword_lists || !p->keywords) return NAME;
    for (const KvKeywordEntry *k = p->keywords[n]; k && k->text; k++)
        if (memcmp(k->text, s, static_cast<size_t>(n)) == 0) return k->id;
    return NAME;
}

// Doubles the pointer array and adds one zeroed block for the new slots. Going from 4 to 8, the
// block holds four records for slots 4 to 7. Existing records do not move, so token pointers held
// by rules stay valid; pointers into the p->tokens array itself do not.
int growTokens(KvPegParser *p) {
    if (p->size >= kMaxTokens) {
        KvErr_NoMemory();
        return -1;
    }
    int32_t newSize = p->size * 2;
    auto **grown = static_cast<KvParserToken **>(
        KvMem_Realloc(p->tokens, static_cast<size_t>(newSize) * sizeof(KvParserToken *)));
    if (!grown) {
        KvErr_NoMemory();
        return -1;
    }
    // Stored before the block is allocated, because the old array is gone after a successful
    // realloc. If the block then fails, size is unchanged and the larger array is still
    // consistent.
    p->tokens = grown;
    auto *block = static_cast<KvParserToken *>(
        KvMem_Calloc(static_cast<size_t>(newSize - p->size), sizeof(KvParserToken)));
    if (!block) {
        KvErr_NoMemory();
        return -1;
    }
    for (int32_t i = p->size; i < newSize; i++) p->tokens[i] = &block[i - p->size];
    p->size = newSize;
    return 0;
}

// Keeps the comment's end line and a copy of its text, which the parser owns and _KvParser_Destroy
// frees. The count rises last, so a failed allocation leaves no half-filled item.
int recordTypeIgnore(KvPegParser *p, const KvLexedToken &lt) {
    auto &ti = p->type_ignores;
    if (ti.count == ti.size) {
        int32_t newSize = ti.size ? ti.size * 2 : 10;
        auto *grown = static_cast<KvParserTypeIgnore *>(
            KvMem_Realloc(ti.items, static_cast<size_t>(newSize) * sizeof(KvParserTypeIgnore)));
        if (!grown) {
            KvErr_NoMemory();
            return -1;
        }
        ti.items = grown;
        ti.size = newSize;
    }
    const KvTokenizer *tok = p->tok;
    size_t n = lt.start >= 0 && lt.end >= lt.start ? static_cast<size_t>(lt.end - lt.start) : 0;
    char *tag = static_cast<char *>(KvMem_Malloc(n + 1));
    if (!tag) {
        KvErr_NoMemory();
        return -1;
    }
    // Token offsets count from the start of the input, so base is subtracted to index the held
    // text. Copying is needed because the record outlives this read.
    if (n) memcpy(tag, tok->source.data + (lt.start - tok->source.base), n);
    tag[n] = '\0';
    ti.items[ti.count++] = {lt.end_lineno, tag};
    return 0;
}

// FNV-1a over the token text; the cache only needs a stable spread.
Kv_hash_t textHash(const char *s, Kv_ssize_t n) {
    uint64_t h = 1469598103934665603ull;
    for (Kv_ssize_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(s[i]);
        h *= 1099511628211ull;
    }
    return static_cast<Kv_hash_t>(h);
}

// Returns the identifier for a name, reusing the object made for an earlier equal name. The result
// is owned by the arena, and so is the bytes object that slot.text points into; the slots
// themselves own nothing.
KvObject *cachedIdentifier(KvPegParser *p, const char *s, Kv_ssize_t n) {
    if (!p->ident_cache) {
        p->ident_cache = static_cast<KvParserIdentSlot *>(
            KvMem_Calloc(KV_PARSER_IDENT_CACHE_SIZE, sizeof(KvParserIdentSlot)));
        if (!p->ident_cache) {
            KvErr_NoMemory();
            return nullptr;
        }
    }
    Kv_hash_t h = textHash(s, n);
    KvParserIdentSlot *empty = nullptr;
    for (int k = 0; k < KV_PARSER_IDENT_CACHE_PROBES; k++) {
        // Masking stands in for a modulo and needs the cache size to be a power of two. A hash
        // that lands on the last slot goes on to slot 0.
        KvParserIdentSlot &slot = p->ident_cache[(static_cast<uint64_t>(h) + k) & (KV_PARSER_IDENT_CACHE_SIZE - 1)];
        if (!slot.identifier) {
            // The first free slot is remembered while the remaining probes still look for a match.
            if (!empty) empty = &slot;
            continue;
        }
        if (slot.hash == h && slot.length == n && memcmp(slot.text, s, static_cast<size_t>(n)) == 0)
            return slot.identifier;
    }
    // the token text is NUL-terminated inside its bytes object
    KvObject *id = _KvParser_MakeIdentifier(p, s);
    // If the probed slots are all taken, nothing is evicted: the identifier is returned uncached,
    // and a later equal name is built again.
    if (id && empty) *empty = {s, n, h, id};
    return id;
}

}  // namespace

KvAstMod *runStartRule(KvPegParser *p) noexcept {
    return _KvParser_RunStartRule(p);
}

}  // namespace kv::peg

extern "C" {

// Builds a zeroed parser over a borrowed tokenizer and arena. On failure the tokenizer is not
// released, so that remains the caller's task.
KvPegParser *_KvParser_Create(KvTokenizer *tok, int start_rule, int flags, int feature_version, int *errcode,
                              KvArena *arena) KV_NOEXCEPT {
    auto *p = static_cast<KvPegParser *>(KvMem_Calloc(1, sizeof(KvPegParser)));
    if (!p) {
        KvErr_NoMemory();
        return nullptr;
    }
    p->tokens = static_cast<KvParserToken **>(KvMem_Malloc(sizeof(KvParserToken *)));
    // Slot 0 gets its own block. The first growth then adds a block at slot 1, and later ones
    // start at 2, 4, 8, which _KvParser_Destroy relies on.
    if (p->tokens) p->tokens[0] = static_cast<KvParserToken *>(KvMem_Calloc(1, sizeof(KvParserToken)));
    if (!p->tokens || !p->tokens[0]) {
        KvMem_Free(p->tokens);
        KvMem_Free(p);
        KvErr_NoMemory();
        return nullptr;
    }
    tok->extra_tokens = 0;
    tok->type_comments = (flags & KV_PARSER_TYPE_COMMENTS) != 0;
    tok->allow_incomplete = (flags & KV_PARSER_ALLOW_INCOMPLETE) != 0;
    if (flags & KV_PARSER_ALT_NOT_EQUAL) tok->alt_not_equal = 1;
    p->tok = tok;
    p->size = 1;
    p->arena = arena;
    p->n_keyword_lists = -1;
    p->start_rule = start_rule;
    p->errcode = errcode;
    p->flags = flags;
    p->feature_version = feature_version;
    p->tstate = _KvThreadState_GET();
    // Without a known stack limit the threshold stays 0, which turns the address check in
    // _KvParser_EnterRule off and leaves the level count.
    if (p->tstate && p->tstate->c_stack_soft_limit)
        p->stack_threshold = p->tstate->c_stack_soft_limit + kv::peg::kStackMargin;
    return p;
}

// Frees what the parser allocated outside the arena. Token bytes, metadata, memo entries and
// identifiers belong to the arena and outlive it, so a finished tree stays usable.
void _KvParser_Destroy(KvPegParser *p) KV_NOEXCEPT {
    if (!p) return;
    KvMem_Free(p->ident_cache);
    Kv_CLEAR(p->normalize);
    if (p->tokens) {
        KvMem_Free(p->tokens[0]);
        // Frees the first record of each block, which is the address that was allocated. With size
        // 8 these are slots 1, 2 and 4, besides slot 0 above.
        for (int32_t k = 1; k < p->size; k *= 2) KvMem_Free(p->tokens[k]);
        KvMem_Free(p->tokens);
    }
    for (int32_t i = 0; i < p->type_ignores.count; i++) KvMem_Free(p->type_ignores.items[i].tag);
    KvMem_Free(p->type_ignores.items);
    KvMem_Free(p);
}

// Appends one token to the buffer, or returns -1 with fill unchanged, except for an ERRORTOKEN,
// which is appended first. Type-ignore comments are set aside on the way and do not reach the
// grammar.
int _KvParser_ReadToken(KvPegParser *p) KV_NOEXCEPT {
    KvTokenizer *tok = p->tok;
    KvLexedToken lt{};
    int type;
    for (;;) {
        type = _KvTokenizer_NextToken(tok, &lt);
        if (type != TYPE_IGNORE) break;
        if (kv::peg::recordTypeIgnore(p, lt) < 0) {
            Kv_CLEAR(lt.metadata);
            return -1;
        }
    }
    // Tested before the ENDMARKER below may be turned into a NEWLINE; afterwards the end of the
    // input could no longer be recognised here.
    if (type == ENDMARKER ||
        (type == DEDENT && tok->status == KV_TOKSTATUS_EOF && (p->flags & KV_PARSER_ALLOW_INCOMPLETE)))
        p->reached_end = 1;
    if (p->start_rule == Kv_single_input && type == ENDMARKER && p->parsing_started) {
        // an interactive statement ends at the end of its input as if a newline followed
        type = NEWLINE;
        // Cleared so that the substitution happens once: the next ENDMARKER finds it 0 and passes
        // through unchanged.
        p->parsing_started = 0;
        if (tok->indent && !(p->flags & KV_PARSER_DONT_IMPLY_DEDENT)) {
            // Asks the tokenizer to close the blocks still open. With indent 2, pendin becomes -2
            // and the level returns to 0.
            tok->pendin = -tok->indent;
            tok->indent = 0;
        }
    } else {
        p->parsing_started = 1;
    }
    if (p->fill == p->size && kv::peg::growTokens(p) < 0) {
        Kv_CLEAR(lt.metadata);
        return -1;
    }
    KvParserToken *t = p->tokens[p->fill];
    *t = KvParserToken{};
    t->type = type;
    if (kv::peg::hasText(type) && lt.start >= 0 && lt.end >= lt.start) {
        const char *s = tok->source.data + (lt.start - tok->source.base);
        Kv_ssize_t n = static_cast<Kv_ssize_t>(lt.end - lt.start);
        // The copy is owned by the arena, so the token needs no cleanup. On a later failure the
        // half-filled record lies beyond fill and is reset when the slot is used again.
        t->bytes = kv::peg::toArena(p, KvBytes_FromStringAndSize(s, n));
        if (!t->bytes) {
            Kv_CLEAR(lt.metadata);
            return -1;
        }
        // A keyword's own id replaces NAME, which is why rules can test keywords by token type.
        // Soft keywords stay NAME and are told apart by their text.
        if (type == NAME) t->type = kv::peg::keywordType(p, s, n);
    }
    if (lt.metadata) {
        t->metadata = kv::peg::toArena(p, lt.metadata);
        // toArena has used up the reference whether it succeeded or not, so the local pointer is
        // cleared before the check to avoid a second release.
        lt.metadata = nullptr;
        if (!t->metadata) return -1;
    }
    t->level = lt.level;
    t->raw = lt.raw;
    t->incomplete = lt.incomplete;
    t->lineno = lt.lineno;
    t->col_offset = lt.col_offset;
    t->end_lineno = lt.end_lineno;
    t->end_col_offset = lt.end_col_offset;
    // The ERRORTOKEN is counted before its exception is raised, so _KvParser_RunPasses finds it as
    // the last token.
    p->fill++;
    if (type == ERRORTOKEN) return kv::peg::raiseTokenizerError(p);
    return 0;
}

// Null stands for a different token as well as for a failed read; in both cases mark does not
// move.
KvParserToken *_KvParser_TakeToken(KvPegParser *p, int type) KV_NOEXCEPT {
    if (_KvParser_EnsureToken(p) < 0) return nullptr;
    KvParserToken *t = p->tokens[p->mark];
    if (t->type != type) return nullptr;
    p->mark++;
    return t;
}

// Lookahead: the token is taken and mark put back, so nothing is consumed. With positive 0 the
// answer is reversed, and a token of another type gives 1.
int _KvParser_PeekTokenType(int positive, KvPegParser *p, int type) KV_NOEXCEPT {
    int32_t saved = p->mark;
    bool found = _KvParser_TakeToken(p, type) != nullptr;
    p->mark = saved;
    return found == (positive != 0);
}

KvAstExpr *_KvParser_TakeSoftKeyword(KvPegParser *p, const char *text) KV_NOEXCEPT {
    if (_KvParser_EnsureToken(p) < 0) return nullptr;
    KvParserToken *t = p->tokens[p->mark];
    if (t->type != NAME) return nullptr;
    if (!t->bytes || !KvBytes_Check(t->bytes)) {
        KvErr_Format(KvExc_TypeError, "expected bytes, %.200s found", t->bytes ? KV_TYPE(t->bytes)->tp_name : "NULL");
        p->error_indicator = 1;
        return nullptr;
    }
    if (strcmp(KvBytes_AS_STRING(t->bytes), text) != 0) return nullptr;
    // Going through _KvParser_TakeName advances mark and yields a Name node, so the word can still
    // serve as an ordinary identifier.
    return _KvParser_TakeName(p);
}

// For places where the grammar allows no alternative: a mismatch raises at the found token, for
// example "expected ':'", instead of letting the parser backtrack. An error already pending is
// kept.
KvParserToken *_KvParser_ForceToken(KvPegParser *p, int type, const char *expected) KV_NOEXCEPT {
    if (p->error_indicator || _KvParser_EnsureToken(p) < 0) return nullptr;
    KvParserToken *t = p->tokens[p->mark];
    if (t->type == type) {
        p->mark++;
        return t;
    }
    _KvParser_RaiseErrorKnownLocation(p, KvExc_SyntaxError, t->lineno, t->col_offset, t->end_lineno,
                                      t->end_col_offset, "expected '%s'", expected);
    return nullptr;
}

// Returns 1 for a hit, 0 for none and -1 on error. A hit with a null node is a remembered
// mismatch, so callers must test the return value and not *out. On a hit mark jumps to where the
// rule ended.
int _KvParser_MemoLookup(KvPegParser *p, int key, void *out) KV_NOEXCEPT {
    if (_KvParser_EnsureToken(p) < 0) return -1;
    KvMemoEntry *m = kv::peg::memoFind(p, p->mark, key);
    if (!m) return 0;
    p->mark = m->mark;
    *static_cast<void **>(out) = m->node;
    return 1;
}

// Records node, which may be null, as the outcome of rule key at start_mark. The current mark is
// stored as the end, so it must already stand where the rule finished.
int _KvParser_MemoStore(KvPegParser *p, int start_mark, int key, void *node) KV_NOEXCEPT {
    auto *m = static_cast<KvMemoEntry *>(_KvArena_Malloc(p->arena, sizeof(KvMemoEntry)));
    if (!m) {
        p->error_indicator = 1;   // a lost memo entry would let the rule pass as a plain mismatch
        return -1;
    }
    KvParserToken *t = p->tokens[start_mark];
    *m = {key, p->mark, node, t->memo};
    t->memo = m;
    // A quick filter for memoFind. Keys 64 apart share a bit, so 3 and 67 both set bit 3: a clear
    // bit proves absence, while a set bit still needs the walk along the list.
    t->memo_keys |= uint64_t{1} << (static_cast<unsigned>(key) & 63);
    return 0;
}

// Walks back over layout tokens to the last one with visible text, which gives a node its end
// position. If there are only layout tokens before mark, token 0 is returned.
KvParserToken *_KvParser_LastSolidToken(KvPegParser *p) KV_NOEXCEPT {
    if (p->mark == 0) return nullptr;
    for (int32_t i = p->mark - 1; i >= 0; i--) {
        int type = p->tokens[i]->type;
        if (type != ENDMARKER && type != NEWLINE && type != INDENT && type != DEDENT) return p->tokens[i];
    }
    return p->tokens[0];
}

KvAstExpr *_KvParser_TakeName(KvPegParser *p) KV_NOEXCEPT {
    KvParserToken *t = _KvParser_TakeToken(p, NAME);
    return t ? _KvParser_NameNode(p, t) : nullptr;
}

// Makes the Name node for a token once and then serves it from the memo, so repeated attempts at
// the same position share one node. A token outside the buffer still gets a node, but it is not
// remembered.
KvAstExpr *_KvParser_NameNode(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT {
    if (!t) return nullptr;
    int32_t index = kv::peg::tokenIndex(p, t);
    if (index >= 0)
        if (KvMemoEntry *m = kv::peg::memoFind(p, index, KV_MEMO_KEY_NAME)) return static_cast<KvAstExpr *>(m->node);
    if (!t->bytes || !KvBytes_Check(t->bytes)) {
        KvErr_Format(KvExc_TypeError, "expected bytes, %.200s found", t->bytes ? KV_TYPE(t->bytes)->tp_name : "NULL");
        p->error_indicator = 1;
        return nullptr;
    }
    KvObject *id = kv::peg::cachedIdentifier(p, KvBytes_AS_STRING(t->bytes), KvBytes_GET_SIZE(t->bytes));
    if (!id) {
        p->error_indicator = 1;
        return nullptr;
    }
    KvAstExpr *e = _KvAST_MakeName(id, KvAst_Load, t->lineno, t->col_offset, t->end_lineno, t->end_col_offset,
                                   p->arena);
    if (!e) {
        p->error_indicator = 1;
        return nullptr;
    }
    if (index >= 0) {
        // the entry's end is the position after this token, whatever mark is now
        int32_t saved = p->mark;
        p->mark = index + 1;
        int r = _KvParser_MemoStore(p, index, KV_MEMO_KEY_NAME, e);
        p->mark = saved;
        if (r < 0) {
            p->error_indicator = 1;
            return nullptr;
        }
    }
    return e;
}

KvParserToken *_KvParser_TakeString(KvPegParser *p) KV_NOEXCEPT { return _KvParser_TakeToken(p, STRING); }

KvAstExpr *_KvParser_TakeNumber(KvPegParser *p) KV_NOEXCEPT {
    KvParserToken *t = _KvParser_TakeToken(p, NUMBER);
    return t ? _KvParser_NumberNode(p, t) : nullptr;
}

KvAstExpr *_KvParser_NumberNode(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT {
    if (!t) return nullptr;
    int32_t index = kv::peg::tokenIndex(p, t);
    // Unlike a name, a number must be in the buffer, because its memo entry is stored by index
    // without a further test.
    if (index < 0) {
        KvErr_SetString(KvExc_SystemError, "number token not in the token buffer");
        p->error_indicator = 1;
        return nullptr;
    }
    if (KvMemoEntry *m = kv::peg::memoFind(p, index, KV_MEMO_KEY_NUMBER)) return static_cast<KvAstExpr *>(m->node);
    Kv_ssize_t n = 0;
    const char *text = kv::peg::tokenText(t, &n);
    if (!text) {
        KvErr_SetString(KvExc_SystemError, "number token without text");
        p->error_indicator = 1;
        return nullptr;
    }
    // Underscores are first checked against the requested version, then removed below: "1_000"
    // becomes "1000" with k equal to 4.
    bool underscores = memchr(text, '_', static_cast<size_t>(n)) != nullptr;
    if (underscores && p->feature_version < 6) {
        _KvParser_SyntaxErrorOn(p, t, "Underscores in numeric literals are only supported in Kavrel 3.6 and greater");
        return nullptr;
    }
    char *buf = static_cast<char *>(KvMem_Malloc(static_cast<size_t>(n) + 1));
    if (!buf) {
        KvErr_NoMemory();
        p->error_indicator = 1;
        return nullptr;
    }
    size_t k = 0;
    for (Kv_ssize_t i = 0; i < n; i++)
        if (text[i] != '_') buf[k++] = text[i];
    buf[k] = '\0';

    // integer syntax: decimal digits, or a base prefix and its digits
    bool isInt = k > 0;
    size_t from = 0;
    // A prefix needs at least one digit after it, hence more than two characters. The letters a to
    // f count as digits only behind a prefix: "0x1e5" is an integer, while the e in "1e5" makes it
    // a float.
    if (k > 2 && buf[0] == '0' && strchr("xXoObB", buf[1])) from = 2;
    for (size_t i = from; i < k && isInt; i++) {
        char c = buf[i];
        bool digit = (c >= '0' && c <= '9') || (from && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) isInt = false;
    }
    KvObject *value = nullptr;
    if (isInt) {
        // Base 0 lets the conversion read the base from the prefix, so "0x1F" gives 31.
        value = KvLong_FromString(buf, nullptr, 0);
    } else if (buf[k - 1] == 'j' || buf[k - 1] == 'J') {
        // The suffix is cut off and the rest read as a double: "2.5j" becomes the complex value 0
        // + 2.5j.
        buf[k - 1] = '\0';
        double imag = KvOS_string_to_double(buf, nullptr, nullptr);
        // -1.0 is the error return of the conversion, so it counts as failure only with an
        // exception set.
        if (!(imag == -1.0 && KvErr_Occurred())) {
            value = KvComplex_FromDoubles(0.0, imag);
        }
    } else {
        double d = KvOS_string_to_double(buf, nullptr, nullptr);
        if (!(d == -1.0 && KvErr_Occurred())) value = KvFloat_FromDouble(d);
    }
    KvMem_Free(buf);
    if (!value) {
        if (KvErr_ExceptionMatches(KvExc_ValueError)) {
            // Taking the exception clears it, so that a SyntaxError at the literal can be raised
            // with the old message inside. Other errors, such as lack of memory, pass through
            // unchanged.
            kv::Ref exc{KvErr_GetRaisedException()};
            _KvParser_RaiseErrorKnownLocation(
                p, KvExc_SyntaxError, t->lineno, t->col_offset, t->end_lineno, t->end_col_offset,
                "%S - Consider hexadecimal for huge integer literals to avoid decimal conversion limits.", exc.get());
        }
        p->error_indicator = 1;
        return nullptr;
    }
    if (!kv::peg::toArena(p, value)) {
        p->error_indicator = 1;
        return nullptr;
    }
    KvAstExpr *e = _KvAST_MakeConstant(value, nullptr, t->lineno, t->col_offset, t->end_lineno, t->end_col_offset,
                                       p->arena);
    int32_t saved = p->mark;
    // _KvParser_MemoStore takes the entry's end from mark, which is therefore moved for the call
    // and then restored.
    p->mark = index + 1;   // the entry ends right after this token
    int stored = e ? _KvParser_MemoStore(p, index, KV_MEMO_KEY_NUMBER, e) : -1;
    p->mark = saved;
    if (stored < 0) {
        p->error_indicator = 1;
        return nullptr;
    }
    return e;
}

// Shortcut for a lone name or number. Returns 0 when the general rules must decide, with mark
// unmoved; returns 1 when the matter is settled, and then a null *out means an error.
int _KvParser_FastAtom(KvPegParser *p, KvAstExpr **out) KV_NOEXCEPT {
    *out = nullptr;
    if (_KvParser_EnsureToken(p) < 0) return 1;
    int type = p->tokens[p->mark]->type;
    if (type != NAME && type != NUMBER) return 0;
    if (p->mark + 1 == p->fill && _KvParser_ReadToken(p) < 0) {
        p->error_indicator = 1;
        return 1;
    }
    // These tokens cannot continue an expression, so the atom before them is complete. In "f(x)"
    // the x is followed by RPAR and taken here; in "x + 1" the plus sign leads to 0. The array is
    // indexed afresh because reading a token may have moved it.
    switch (p->tokens[p->mark + 1]->type) {
    case ENDMARKER: case NEWLINE: case RPAR: case RSQB: case COLON: case COMMA: case SEMI: case EQUAL: case RBRACE:
        break;
    default:
        return 0;
    }
    *out = type == NAME ? _KvParser_TakeName(p) : _KvParser_TakeNumber(p);
    return 1;
}

// Turns UTF-8 text into an interned string owned by the arena. ASCII names skip normalization,
// which would not change them; others are brought to NFKC, so different spellings of one name
// become the same identifier.
KvObject *_KvParser_MakeIdentifier(KvPegParser *p, const char *text) KV_NOEXCEPT {
    size_t n = strlen(text);
    kv::Ref id{KvUnicode_DecodeUTF8(text, static_cast<Kv_ssize_t>(n), nullptr)};
    if (!id) {
        p->error_indicator = 1;
        return nullptr;
    }
    bool ascii = true;
    for (size_t i = 0; i < n && ascii; i++) ascii = static_cast<unsigned char>(text[i]) < 0x80;
    if (!ascii) {
        if (!p->normalize) {
            // Imported at the first non-ASCII name and kept for later ones; _KvParser_Destroy
            // releases it.
            p->normalize = KvImport_ImportModuleAttrString("chardb", "normalize");
            if (!p->normalize) {
                p->error_indicator = 1;
                return nullptr;
            }
        }
        if (p->normalize) {
            kv::Ref form{KvUnicode_FromString("NFKC")};
            if (!form) {
                p->error_indicator = 1;
                return nullptr;
            }
            KvObject *args[2] = {form.get(), id.get()};
            kv::Ref normalized{KvObject_Vectorcall(p->normalize, args, 2, nullptr)};
            if (!normalized) {
                p->error_indicator = 1;
                return nullptr;
            }
            if (!KvUnicode_Check(normalized.get())) {
                KvErr_Format(KvExc_TypeError, "chardb.normalize() must return a string, not %.200s",
                             KV_TYPE(normalized.get())->tp_name);
                p->error_indicator = 1;
                return nullptr;
            }
            id = std::move(normalized);
        }
    }
    const char *u = KvUnicode_AsUTF8(id.get());
    if (!u) {
        p->error_indicator = 1;
        return nullptr;
    }
    // Checked after normalization, because full-width letters can turn into "None" although the
    // keyword lookup, which compares raw bytes, saw an ordinary name.
    if (strcmp(u, "None") == 0 || strcmp(u, "True") == 0 || strcmp(u, "False") == 0) {
        KvErr_Format(KvExc_ValueError, "identifier field can't represent '%s' constant", u);
        p->error_indicator = 1;
        return nullptr;
    }
    KvObject *raw = id.release();
    // Interning may swap raw for an existing equal string, so the arena must be given the pointer
    // as it is after this call.
    KvUnicode_InternInPlace(&raw);
    if (!kv::peg::toArena(p, raw)) {
        p->error_indicator = 1;
        return nullptr;
    }
    return raw;
}

// Depth guard for recursive rules. The level goes up even when -1 is returned.
int _KvParser_EnterRule(KvPegParser *p) KV_NOEXCEPT {
    bool tooDeep = p->level++ == KV_PARSER_MAX_LEVEL;
    if (!tooDeep && p->stack_threshold) {
        char here;
        // The address of a local stands for the stack position; stacks that grow downwards get
        // lower addresses with depth. The costlier exact test is thus made only near the limit.
        if (reinterpret_cast<uintptr_t>(&here) <= p->stack_threshold) {
            tooDeep = _Kv_ReachedRecursionLimitWithMargin(p->tstate, 1) != 0;
        }
    }
    if (!tooDeep) return 0;
    p->error_indicator = 1;
    KvErr_SetString(KvExc_MemoryError, "Parser stack overflowed - Kavrel source too complex to parse");
    return -1;
}

int _KvParser_IsSoftKeywordToken(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT {
    const char *s = kv::peg::tokenText(t);
    // The test of s comes first because tokenText returns null for a null token, which must not be
    // dereferenced.
    if (!s || t->type != NAME || !p->soft_keywords) return 0;
    for (const char *const *w = p->soft_keywords; *w; w++)
        if (strcmp(*w, s) == 0) return 1;
    return 0;
}

// Passes node through when the requested version is high enough. With feature_version 7 and
// version 8 it raises, naming 3.8 as the minimum.
void *_KvParser_CheckVersion(KvPegParser *p, int version, const char *what, void *node) KV_NOEXCEPT {
    if (p->feature_version >= version) return node;
    return _KvParser_RaiseError(p, KvExc_SyntaxError, 0, "%s only supported in Kavrel 3.%i and greater", what,
                                version);
}

}  // extern "C"

extern "C" KvObject *_KvParser_TokenIdentifier(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT {
    // Going through the Name node shares its memo entry and identifier. The returned string is
    // borrowed from the arena and must not be released by the caller.
    KvAstExpr *name = _KvParser_NameNode(p, t);
    if (!name) {
        p->error_indicator = 1;
        return nullptr;
    }
    return name->v.Name.id;
}
