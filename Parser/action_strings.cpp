// Parser/action_strings.cpp: nodes for string tokens: plain literals, the literal pieces and
// replacement fields of f-strings and t-strings, format specs, and the joining of
// adjacent literals into one node.
// Literal pieces of an f-string body stay undecoded until the whole literal is assembled, because
// only then is it known whether the literal is raw; pieces of a format spec are decoded
// at once.

#include <string.h>

#include "Kavrel.h"
#include "internal/parser.h"
#include "peg_internal.h"

namespace kv::peg {
namespace {

// Turns string tokens and parsed replacement fields into constant, FormattedValue, Interpolation
// and JoinedStr nodes. Token builders yield constants; the field builders wrap a debug field in a
// two-element JoinedStr holding its source text and the field itself. _KvParser_FinishStringValues
// later splices those pairs into the literal's value list and settles the escapes of the pieces
// around them. Format specs carry the expression text of their colon along, so that a field
// builder can still find it. _KvParser_JoinAdjacentStrings comes last and chooses between merging
// bytes, merging text and flattening formatted parts. Null means failure or no match, and new
// sequences live in an arena.
bool incompleteMode(const KvPegParser *p) { return (p->flags & KV_PARSER_ALLOW_INCOMPLETE) != 0; }

bool isStrConstant(const KvAstExpr *e) {
    return e->kind == KvAstKind_Constant && KvUnicode_Check(e->v.Constant.value);
}

bool isBytesConstant(const KvAstExpr *e) {
    return e->kind == KvAstKind_Constant && KvBytes_Check(e->v.Constant.value);
}

// Splitting and joining drop the constants this accepts, so that value lists carry no empty text
// between fields.
bool isEmptyStrConstant(const KvAstExpr *e) {
    return isStrConstant(e) && KvUnicode_GetLength(e->v.Constant.value) == 0;
}

// Registers value with the arena before the node is built, so callers hand over a fresh reference
// and must not release it after this call. Without a registered value there is no node.
KvAstExpr *constantAt(KvPegParser *p, KvObject *value, KvObject *kind, int l, int c, int el, int ec) {
    if (!toArena(p, value)) return nullptr;
    return _KvAST_MakeConstant(value, kind, l, c, el, ec, p->arena);
}

KvAstExpr *constantAtToken(KvPegParser *p, KvObject *value, const KvParserToken *t) {
    return constantAt(p, value, nullptr, t->lineno, t->col_offset, t->end_lineno, t->end_col_offset);
}

/// Shared tail of the field builders: the debug pair around `node`, or node itself.
KvAstExpr *debugPair(KvPegParser *p, KvAstExpr *node, KvObject *text, KvNodeWithText *conversion,
                     KvNodeWithText *format, KvParserToken *closing, int l, int c, int el, int ec, KvArena *arena) {
    int endLine, endCol;
    // Whatever follows the expression first marks the end of the debug text: the conversion, else
    // the spec, else the closing brace. In "{x=!r}" starting at column 2 the name r is at column
    // 6, so the text ends at 5 and covers "x=".
    if (conversion) {
        // the conversion name starts right after its one-character "!" (checked when the
        // conversion was read), so the text stops one column before the name
        auto *n = static_cast<KvAstExpr *>(conversion->node);
        endLine = n->lineno;
        endCol = n->col_offset - 1;
    } else if (format) {
        auto *n = static_cast<KvAstExpr *>(format->node);
        endLine = n->lineno;
        endCol = n->col_offset;
    } else {
        endLine = closing->lineno;
        endCol = closing->col_offset;
    }
    // Column c is that of the one-character opening brace, hence the text begins at c + 1.
    KvAstExpr *debugText = _KvAST_MakeConstant(text, nullptr, l, c + 1, endLine, endCol, arena);
    if (!debugText) return nullptr;
    KvAstExprSeq *values = _KvArenaSeq_NewExpr(2, arena);
    if (!values) return nullptr;
    // The order matters: _KvParser_FinishStringValues copies element 0 and then element 1, so the
    // source text comes out before the value.
    values->elements[0] = debugText;
    values->elements[1] = node;
    return _KvAST_MakeJoinedStr(values, l, c, el, ec, arena);
}

// Gives the conversion as a character code, or -1 for none. An explicit conversion wins over the
// debug default: "{x=}" yields 'r', while "{x=:>5}" yields -1 because a format spec switches the
// default off.
int conversionOf(KvNodeWithText *conversion, KvParserToken *debug, KvNodeWithText *format) {
    if (conversion) {
        auto *name = static_cast<KvAstExpr *>(conversion->node);
        KvObject *id = name && name->kind == KvAstKind_Name ? name->v.Name.id : nullptr;
        if (id && KvUnicode_GetLength(id) > 0) return static_cast<int>(KvUnicode_READ_CHAR(id, 0));
        return -1;
    }
    return debug && !format ? 'r' : -1;
}

// The expression text sits on the item that ended the expression, so the checks run in source
// order: for "{x!r:>5}" it is taken from the conversion and not from the spec. The pointer is
// borrowed.
KvObject *fieldText(KvNodeWithText *conversion, KvNodeWithText *format, KvParserToken *closing) {
    if (conversion) return conversion->metadata;
    if (format) return format->metadata;
    return closing ? closing->metadata : nullptr;
}

bool isSpace(Kv_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace
}  // namespace kv::peg

using kv::peg::incompleteMode;

extern "C" {

KvAstExpr *_KvParser_LiteralPartConstant(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT {
    Kv_ssize_t len = 0;
    const char *text = kv::peg::tokenText(t, &len);
    if (!text) {
        if (incompleteMode(p) && !KvErr_Occurred()) _KvParser_RaiseIncompleteInput(p);
        return nullptr;
    }
    // Raw tokens have no escapes to check, and text without a backslash cannot fail here, so both
    // skip the trial decoding.
    if ((incompleteMode(p) || t->incomplete) && !t->raw && memchr(text, '\\', static_cast<size_t>(len))) {
        // decoded once only so that escape errors surface before the input is complete
        kv::Ref probe{_KvParser_DecodeEscapes(p, text, len, t)};
        if (!probe) {
            _KvParser_RaiseDecodeError(p, nullptr);
            return nullptr;
        }
    }
    // Tested after the trial decoding so that an escape error takes precedence over the
    // incomplete-input error. An error that is already set is left in place.
    if (t->incomplete) {
        if (incompleteMode(p) && !KvErr_Occurred()) _KvParser_RaiseIncompleteInput(p);
        return nullptr;
    }
    return kv::peg::constantAtToken(p, KvUnicode_DecodeUTF8(text, len, nullptr), t);
}

KvAstExpr *_KvParser_FormatSpecPartConstant(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT {
    Kv_ssize_t len = 0;
    const char *text = kv::peg::tokenText(t, &len);
    if (!text || t->incomplete) {
        if (incompleteMode(p) && !KvErr_Occurred()) _KvParser_RaiseIncompleteInput(p);
        return nullptr;
    }
    // The token's own raw flag decides here; a spec piece does not wait for the opening token as
    // body pieces do.
    KvObject *value = t->raw ? KvUnicode_DecodeUTF8(text, len, nullptr) : _KvParser_DecodeEscapes(p, text, len, t);
    if (!value) {
        if (incompleteMode(p) || t->incomplete) _KvParser_RaiseDecodeError(p, nullptr);
        return nullptr;
    }
    return kv::peg::constantAtToken(p, value, t);
}

KvAstExpr *_KvParser_StringConstant(KvPegParser *p, KvParserToken *t) KV_NOEXCEPT {
    const char *text = kv::peg::tokenText(t);
    if (!text || t->incomplete) {
        if (incompleteMode(p) && !KvErr_Occurred()) _KvParser_RaiseIncompleteInput(p);
        return nullptr;
    }
    KvObject *value = _KvParser_StringTokenValue(p, t);
    if (!value) {
        _KvParser_RaiseDecodeError(p, nullptr);
        // Null alone could pass for a rule that did not match; the indicator marks this as a real
        // failure.
        p->error_indicator = 1;
        return nullptr;
    }
    KvObject *kind = nullptr;
    // The check reads the first byte of the token as written, so u"x" gets the kind "u" while U"x"
    // and plain literals get none.
    if (text[0] == 'u') {
        kind = kv::peg::toArena(p, KvUnicode_InternFromString("u"));
        if (!kind) {
            // The value has not reached the arena yet, so it is still owned here and must be
            // released by hand.
            Kv_DECREF(value);
            return nullptr;
        }
    }
    return kv::peg::constantAt(p, value, kind, t->lineno, t->col_offset, t->end_lineno, t->end_col_offset);
}

// Replaces an undecoded piece by its final text at the same source position. A piece that is
// exactly "{{" or "}}" becomes one brace, even in a raw literal, because that test comes first.
// The doubled brace has to be the whole piece: "a{{" would keep both braces.
KvAstExpr *_KvParser_DecodeLiteralPart(KvPegParser *p, int is_raw, KvAstExpr *constant, KvParserToken *t) KV_NOEXCEPT {
    Kv_ssize_t len = 0;
    const char *text = KvUnicode_AsUTF8AndSize(constant->v.Constant.value, &len);
    if (!text) return nullptr;
    KvObject *value;
    if (len == 2 && ((text[0] == '{' && text[1] == '{') || (text[0] == '}' && text[1] == '}')))
        value = KvUnicode_DecodeUTF8(text, 1, nullptr);
    else if (is_raw || !memchr(text, '\\', static_cast<size_t>(len)))
        value = KvUnicode_DecodeUTF8(text, len, nullptr);
    else
        value = _KvParser_DecodeEscapes(p, text, len, t);
    if (!value) {
        _KvParser_RaiseDecodeError(p, constant);
        return nullptr;
    }
    return kv::peg::constantAt(p, value, nullptr, constant->lineno, constant->col_offset, constant->end_lineno,
                               constant->end_col_offset);
}

// Builds the final value list: debug pairs are unpacked into two entries, literal pieces are
// decoded, and other nodes pass through unchanged. The start token supplies the prefix, and the
// end token is the one passed along when escapes are decoded.
KvAstExprSeq *_KvParser_FinishStringValues(KvPegParser *p, KvParserToken *start, KvAstExprSeq *values,
                                           KvParserToken *end, int is_tstring) KV_NOEXCEPT {
    Kv_ssize_t len = 0;
    const char *startText = kv::peg::tokenText(start, &len);
    // An r may stand on either side of the f or t, so the whole opening token is searched. Without
    // start text the literal counts as not raw.
    bool raw = startText && (memchr(startText, 'r', static_cast<size_t>(len)) || memchr(startText, 'R', static_cast<size_t>(len)));
    // Room is an upper bound: one slot per value plus one more per debug pair. A piece, a debug
    // field and a plain field give n = 3 and room = 4.
    Kv_ssize_t n = kvAstSeqLen(values), room = n;
    for (Kv_ssize_t i = 0; i < n; i++)
        if (values->elements[i]->kind == KvAstKind_JoinedStr) room++;
    KvAstExprSeq *out = _KvArenaSeq_NewExpr(room, p->arena);
    if (!out) return nullptr;
    Kv_ssize_t k = 0;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExpr *e = values->elements[i];
        if (e->kind == KvAstKind_JoinedStr) {
            KvAstExprSeq *pair = e->v.JoinedStr.values;
            // Both elements are read below without further checks, so any other length stops here
            // with a SystemError.
            if (kvAstSeqLen(pair) != 2) {
                KvErr_Format(KvExc_SystemError,
                             is_tstring ? "unexpected TemplateStr node without debug data in t-string at line %d"
                                        : "unexpected JoinedStr node without debug data in f-string at line %d",
                             e->lineno);
                return nullptr;
            }
            out->elements[k++] = pair->elements[0];
            out->elements[k++] = pair->elements[1];
        } else if (e->kind == KvAstKind_Constant) {
            KvAstExpr *decoded = _KvParser_DecodeLiteralPart(p, raw, e, end);
            if (!decoded) return nullptr;
            if (!kv::peg::isEmptyStrConstant(decoded)) out->elements[k++] = decoded;
        } else {
            out->elements[k++] = e;
        }
    }
    // Dropped empty pieces leave unused slots at the end, so the count is cut to what was really
    // stored.
    out->count = k;
    return out;
}

// Strips trailing blanks and line continuations and then one "=". "x = " becomes "x ", keeping the
// blank before the sign. Without a final "=" the text comes back whole, blanks included. Either
// way the caller receives a new reference.
KvObject *_KvParser_TrimDebugText(KvObject *text) KV_NOEXCEPT {
    Kv_ssize_t n = KvUnicode_GetLength(text);
    if (n < 0) return nullptr;
    for (;;) {
        bool newline = false;
        while (n > 0 && kv::peg::isSpace(KvUnicode_READ_CHAR(text, n - 1))) {
            if (KvUnicode_READ_CHAR(text, n - 1) == '\n') newline = true;
            n--;
        }
        // A backslash is dropped only if a newline was crossed in this same run of blanks, which
        // makes it a line continuation. The loop then goes round again, since more blanks or
        // another continuation may precede it.
        if (newline && n > 0 && KvUnicode_READ_CHAR(text, n - 1) == '\\') {
            n--;
            continue;
        }
        break;
    }
    if (n > 0 && KvUnicode_READ_CHAR(text, n - 1) == '=') return KvUnicode_Substring(text, 0, n - 1);
    Kv_INCREF(text);
    return text;
}

// Returns the bare field, or for a debug field the pair that _KvParser_FinishStringValues unpacks.
// The field node itself is built the same way in both cases apart from the default conversion.
KvAstExpr *_KvParser_BuildFormattedValue(KvPegParser *p, KvAstExpr *value, KvParserToken *debug,
                                         KvNodeWithText *conversion, KvNodeWithText *format_spec,
                                         KvParserToken *closing_brace, int lineno, int col_offset, int end_lineno,
                                         int end_col_offset, KvArena *arena) KV_NOEXCEPT {
    int conv = kv::peg::conversionOf(conversion, debug, format_spec);
    auto *spec = format_spec ? static_cast<KvAstExpr *>(format_spec->node) : nullptr;
    KvAstExpr *node = _KvAST_MakeFormattedValue(value, conv, spec, lineno, col_offset, end_lineno, end_col_offset, arena);
    if (!node || !debug) return node;
    KvObject *text = kv::peg::fieldText(conversion, format_spec, closing_brace);
    return kv::peg::debugPair(p, node, text, conversion, format_spec, closing_brace, lineno, col_offset, end_lineno,
                              end_col_offset, arena);
}

KvAstExpr *_KvParser_BuildInterpolation(KvPegParser *p, KvAstExpr *value, KvParserToken *debug,
                                        KvNodeWithText *conversion, KvNodeWithText *format_spec,
                                        KvParserToken *closing_brace, int lineno, int col_offset, int end_lineno,
                                        int end_col_offset, KvArena *arena) KV_NOEXCEPT {
    if (!value) {
        KvErr_SetString(KvExc_ValueError, "field 'value' is required for Interpolation");
        return nullptr;
    }
    int conv = kv::peg::conversionOf(conversion, debug, format_spec);
    auto *spec = format_spec ? static_cast<KvAstExpr *>(format_spec->node) : nullptr;
    KvObject *text = kv::peg::fieldText(conversion, format_spec, closing_brace);
    // no expression text (the field's closing token was taken by something else, e.g. a lambda's
    // ":"): no match here, so that the error pass can describe the field
    if (!text) return nullptr;
    KvObject *str = text;
    if (debug && text) {
        // The node stores the trimmed expression, while the debug pair below still gets the full
        // text: for "{x = }" these are "x " and "x = ".
        str = kv::peg::toArena(p, _KvParser_TrimDebugText(text));
        if (!str) return nullptr;
    }
    KvAstExpr *node =
        _KvAST_MakeInterpolation(value, str, conv, spec, lineno, col_offset, end_lineno, end_col_offset, arena);
    if (!node || !debug) return node;
    return kv::peg::debugPair(p, node, text, conversion, format_spec, closing_brace, lineno, col_offset, end_lineno,
                              end_col_offset, arena);
}

KvNodeWithText *_KvParser_BuildFormatSpec(KvPegParser *p, KvParserToken *colon, KvAstExprSeq *parts, int lineno,
                                          int col_offset, int end_lineno, int end_col_offset, KvArena *arena) KV_NOEXCEPT {
    // Null parts mean that no spec was parsed; an empty sequence is valid and yields an empty
    // JoinedStr.
    if (!parts) return nullptr;
    Kv_ssize_t n = kvAstSeqLen(parts);
    KvAstExprSeq *kept = _KvArenaSeq_NewExpr(n, arena);
    if (!kept) return nullptr;
    Kv_ssize_t k = 0;
    for (Kv_ssize_t i = 0; i < n; i++)
        if (!kv::peg::isEmptyStrConstant(parts->elements[i])) kept->elements[k++] = parts->elements[i];
    kept->count = k;
    KvAstExpr *node;
    // _KvParser_JoinAdjacentStrings would return a lone constant as it is, so this case builds the
    // JoinedStr directly. The spec is thus a JoinedStr whether it holds nothing, one text or
    // several parts.
    if (k == 0 || (k == 1 && kept->elements[0]->kind == KvAstKind_Constant))
        node = _KvAST_MakeJoinedStr(kept, lineno, col_offset, end_lineno, end_col_offset, arena);
    else
        node = _KvParser_JoinAdjacentStrings(p, kept, lineno, col_offset, end_lineno, end_col_offset, arena);
    if (!node) return nullptr;
    // The colon's metadata is the text that the field builders later read back through the spec.
    return _KvParser_NodeWithText(p, node, colon ? colon->metadata : nullptr);
}

// Expects bytes constants throughout, as the values are read without a type check. One pass adds
// up the sizes, then a single buffer of that size is filled in order.
KvAstExpr *_KvParser_JoinBytesLiterals(KvPegParser *p, KvAstExprSeq *parts, int lineno, int col_offset,
                                       int end_lineno, int end_col_offset, KvArena *arena) KV_NOEXCEPT {
    Kv_ssize_t n = kvAstSeqLen(parts);
    Kv_ssize_t total = 0;
    for (Kv_ssize_t i = 0; i < n; i++) {
        Kv_ssize_t size = KvBytes_GET_SIZE(parts->elements[i]->v.Constant.value);
        // Compared by subtraction before the addition, because the sum itself could overflow.
        if (size > KV_SSIZE_T_MAX - total) {
            KvErr_NoMemory();
            return nullptr;
        }
        total += size;
    }
    KvObject *bytes = KvBytes_FromStringAndSize(nullptr, total);
    if (!bytes) return nullptr;
    char *w = KvBytes_AS_STRING(bytes);
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvObject *v = parts->elements[i]->v.Constant.value;
        memcpy(w, KvBytes_AS_STRING(v), static_cast<size_t>(KvBytes_GET_SIZE(v)));
        w += KvBytes_GET_SIZE(v);
    }
    KvObject *kind = n > 0 ? parts->elements[0]->v.Constant.kind : nullptr;
    return kv::peg::constantAt(p, bytes, kind, lineno, col_offset, end_lineno, end_col_offset);
}

// First expands formatted nodes into their values, then merges neighbouring text constants. For
// "a" f"{x}b" "c" the flat list is a, the field, b, c, and the result is a, the field, bc.
KvAstExprSeq *_KvParser_FlattenStringParts(KvPegParser *p, KvAstExprSeq *parts) KV_NOEXCEPT {
    Kv_ssize_t n = kvAstSeqLen(parts), room = 0;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExpr *e = parts->elements[i];
        if (e->kind == KvAstKind_JoinedStr) room += kvAstSeqLen(e->v.JoinedStr.values);
        else if (e->kind == KvAstKind_TemplateStr) room += kvAstSeqLen(e->v.TemplateStr.values);
        else room++;
    }
    KvAstExprSeq *flat = _KvArenaSeq_NewExpr(room, p->arena);
    if (!flat) return nullptr;
    Kv_ssize_t k = 0;
    for (Kv_ssize_t i = 0; i < n; i++) {
        KvAstExpr *e = parts->elements[i];
        KvAstExprSeq *inner = e->kind == KvAstKind_JoinedStr     ? e->v.JoinedStr.values
                              : e->kind == KvAstKind_TemplateStr ? e->v.TemplateStr.values
                                                                   : nullptr;
        if (e->kind == KvAstKind_JoinedStr || e->kind == KvAstKind_TemplateStr) {
            for (Kv_ssize_t j = 0; j < kvAstSeqLen(inner); j++) flat->elements[k++] = inner->elements[j];
        } else {
            flat->elements[k++] = e;
        }
    }
    // Merging and dropping can only shorten the list, so k slots are enough.
    KvAstExprSeq *out = _KvArenaSeq_NewExpr(k, p->arena);
    if (!out) return nullptr;
    Kv_ssize_t m = 0;
    for (Kv_ssize_t i = 0; i < k;) {
        KvAstExpr *e = flat->elements[i];
        if (!kv::peg::isStrConstant(e)) {
            out->elements[m++] = e;
            i++;
            continue;
        }
        Kv_ssize_t j = i;
        while (j < k && kv::peg::isStrConstant(flat->elements[j])) j++;
        // A text constant without text neighbours keeps its own node, and with it its position and
        // kind.
        if (j - i == 1) {
            if (!kv::peg::isEmptyStrConstant(e)) out->elements[m++] = e;
            i = j;
            continue;
        }
        KvUnicodeWriter *writer = KvUnicodeWriter_Create(0);
        if (!writer) return nullptr;
        for (Kv_ssize_t r = i; r < j; r++) {
            if (KvUnicodeWriter_WriteStr(writer, flat->elements[r]->v.Constant.value) < 0) {
                KvUnicodeWriter_Discard(writer);
                return nullptr;
            }
        }
        KvObject *joined = KvUnicodeWriter_Finish(writer);
        if (!joined) return nullptr;
        KvAstExpr *first = flat->elements[i], *last = flat->elements[j - 1];
        if (KvUnicode_GetLength(joined) == 0) {
            // An empty result never reaches the arena, so its reference is released here.
            Kv_DECREF(joined);
        } else {
            // The merged constant runs from the start of the first piece to the end of the last
            // and inherits the first piece's kind.
            KvAstExpr *c = kv::peg::constantAt(p, joined, first->v.Constant.kind, first->lineno, first->col_offset,
                                               last->end_lineno, last->end_col_offset);
            if (!c) return nullptr;
            out->elements[m++] = c;
        }
        i = j;
    }
    out->count = m;
    return out;
}

KvAstExpr *_KvParser_JoinAdjacentStrings(KvPegParser *p, KvAstExprSeq *parts, int lineno, int col_offset,
                                         int end_lineno, int end_col_offset, KvArena *arena) KV_NOEXCEPT {
    Kv_ssize_t n = kvAstSeqLen(parts);
    bool bytes = false, text = false, formatted = false;
    for (Kv_ssize_t i = 0; i < n; i++) {
        // Anything that is neither a bytes nor a text constant counts as formatted, which includes
        // bare field nodes coming from a format spec.
        KvAstExpr *e = parts->elements[i];
        if (kv::peg::isBytesConstant(e)) bytes = true;
        else if (kv::peg::isStrConstant(e)) text = true;
        else formatted = true;
    }
    if (bytes && (text || formatted)) {
        _KvParser_RaiseError(p, KvExc_SyntaxError, 0, "cannot mix bytes and nonbytes literals");
        return nullptr;
    }
    // Handled before the single-part shortcut, so even one lone f-string has its inner text
    // constants merged.
    if (formatted) {
        KvAstExprSeq *values = _KvParser_FlattenStringParts(p, parts);
        if (!values) return nullptr;
        return _KvAST_MakeJoinedStr(values, lineno, col_offset, end_lineno, end_col_offset, arena);
    }
    if (n == 1) return parts->elements[0];
    if (bytes) return _KvParser_JoinBytesLiterals(p, parts, lineno, col_offset, end_lineno, end_col_offset, arena);
    KvUnicodeWriter *writer = KvUnicodeWriter_Create(0);
    if (!writer) return nullptr;
    for (Kv_ssize_t i = 0; i < n; i++) {
        if (KvUnicodeWriter_WriteStr(writer, parts->elements[i]->v.Constant.value) < 0) {
            KvUnicodeWriter_Discard(writer);
            return nullptr;
        }
    }
    KvObject *joined = KvUnicodeWriter_Finish(writer);
    if (!joined) return nullptr;
    // The first literal decides the kind of the whole: u"a" "b" keeps "u" and "a" u"b" does not.
    // An empty sequence gives an empty string without a kind.
    KvObject *kind = n > 0 ? parts->elements[0]->v.Constant.kind : nullptr;
    return kv::peg::constantAt(p, joined, kind, lineno, col_offset, end_lineno, end_col_offset);
}

}  // extern "C"
