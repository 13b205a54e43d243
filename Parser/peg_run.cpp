// Parser/peg_run.cpp: running a parse: the two-pass strategy (a fast first pass, then a second
// pass with the error alternatives only when the first one failed), the choice of the final
// error, and the parse entries over text in memory and over an open C stream.

#include <string.h>

#include "Kavrel.h"
#include "internal/parser.h"
#include "peg_internal.h"

namespace kv::peg {
namespace {

/// Parser flags for a compiler-flags word.
int parserFlags(int cf) {
    int f = 0;
    if (cf & KV_CF_DONT_IMPLY_DEDENT) f |= KV_PARSER_DONT_IMPLY_DEDENT;
    if (cf & KV_CF_IGNORE_COOKIE) f |= KV_PARSER_IGNORE_COOKIE;
    if (cf & KV_CF_ALT_NOT_EQUAL) f |= KV_PARSER_ALT_NOT_EQUAL;
    if (cf & KV_CF_TYPE_COMMENTS) f |= KV_PARSER_TYPE_COMMENTS;
    if (cf & KV_CF_ALLOW_INCOMPLETE_INPUT) f |= KV_PARSER_ALLOW_INCOMPLETE;
    return f;
}

/// True when the held input after the parsed statement holds more than blanks and comments.
bool moreStatementsFollow(const KvTokenizer *tok) {
    const KvTokSourceText &src = tok->source;
    // cur, base and used count in offsets from the start of the input, while data begins at offset
    // base. With base 100 and used 20, end is 120 and offset 105 is read at data[5].
    if (!src.data) return false;
    int64_t end = src.base + src.used;
    for (int64_t i = tok->cur; i < end; i++) {
        char c = src.data[i - src.base];
        if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') continue;
        // Neither a blank nor a comment, so a second statement begins here. After "x = 1", a rest
        // of " # note" ends in false, while a next line "y = 2" gives true at its y.
        if (c != '#') return true;
        while (i < end && src.data[i - src.base] != '\n') i++;
    }
    return false;
}

// Rewinds to token 0 but keeps the buffered tokens, so the second pass rereads them before it asks
// the tokenizer for more. Their types, bytes and positions stay valid.
void resetForSecondPass(KvPegParser *p) {
    p->last_stmt_location = {0, 0};
    for (int32_t i = 0; i < p->fill; i++) {
        // First-pass memo entries were recorded without the error alternatives and would be
        // replayed in their place. The entries live in the arena, so unlinking them is enough.
        p->tokens[i]->memo = nullptr;
        p->tokens[i]->memo_keys = 0;
    }
    // Parser and tokenizer hold separate copies of this setting, both set in _KvParser_Create, so
    // both are cleared.
    p->flags &= ~KV_PARSER_ALLOW_INCOMPLETE;
    p->tok->allow_incomplete = 0;
    p->mark = 0;
    p->call_invalid_rules = 1;
    // an interactive reader must not prompt for more while the errors are looked for
    if (p->tok->input->kind == KV_TOKINPUT_INTERACTIVE) p->tok->input->eof_seen = 1;
}

/// The error of a second pass that raised nothing.
void raiseGenericError(KvPegParser *p, KvParserToken *last) {
    // Null means that the first pass did not get a single token into the buffer, so there is no
    // position to blame.
    if (!last) {
        _KvParser_RaiseError(p, KvExc_SyntaxError, 0, "error at start before reading any input");
        return;
    }
    if (last->type == ERRORTOKEN && p->tok->status == KV_TOKSTATUS_EOF) {
        // Input that ends inside an open bracket, as in "f(1,", is blamed on the bracket; without
        // one, the end of the input is the error.
        if (p->tok->level > 0)
            _KvParser_RaiseUnclosedBracket(p);
        else
            _KvParser_RaiseError(p, KvExc_SyntaxError, 0, "unexpected EOF while parsing");
        return;
    }
    if (last->type == INDENT || last->type == DEDENT) {
        kv::peg::raiseAtToken(p, KvExc_IndentationError, last,
                              last->type == INDENT ? "unexpected indent" : "unexpected unindent");
        return;
    }
    kv::peg::raiseAtToken(p, KvExc_SyntaxError, last, "invalid syntax");
    _KvParser_TokenizeRestForErrors(p);
}

bool isIncompleteInputError() {
    return KvErr_ExceptionMatches(reinterpret_cast<KvObject *>(&_KvExc_IncompleteInputError)) != 0;
}

/// Parses with a ready tokenizer (released here) and the given options.
KvAstMod *parseWith(KvTokenizer *tok, int startRule, int pflags, int featureVersion, int *errcode, KvArena *arena,
                    KvPegParser **keep) {
    // On failure *keep stays untouched, and the callers' null p is accepted by _KvParser_Destroy.
    // Otherwise the parser goes out even when the parse failed, since the caller must destroy it.
    // The tokenizer stays with the caller, which releases it after the parser.
    KvPegParser *p = _KvParser_Create(tok, startRule, pflags, featureVersion, errcode, arena);
    if (!p) return nullptr;
    KvAstMod *result = _KvParser_RunPasses(p);
    *keep = p;
    return result;
}

}  // namespace
}  // namespace kv::peg

extern "C" {

// A tree from the first pass is final. Without one, the function keeps the first error, reports
// incomplete input, or parses again to find a more precise error. The second pass's tree is
// ignored, so a failed first pass cannot become a success.
KvAstMod *_KvParser_RunPasses(KvPegParser *p) KV_NOEXCEPT {
    KvAstMod *result = kv::peg::runStartRule(p);
    if (result) {
        if (p->start_rule == Kv_single_input && kv::peg::moreStatementsFollow(p->tok)) {
            _KvParser_RaiseError(p, KvExc_SyntaxError, 0, "multiple statements found while compiling a single statement");
            _KvParser_SetSyntaxErrorMetadata(p);
            return nullptr;
        }
        return result;
    }
    // Taken before the second pass, which may append tokens: the generic error should point to
    // where the first pass stopped.
    KvParserToken *last = p->fill > 0 ? p->tokens[p->fill - 1] : nullptr;
    // An error of another kind, such as a failed allocation, and the incomplete-input signal are
    // final. An ordinary SyntaxError goes on to the second pass.
    if (KvErr_Occurred() && (!KvErr_ExceptionMatches(KvExc_SyntaxError) || kv::peg::isIncompleteInputError()))
        return nullptr;
    if ((p->flags & KV_PARSER_ALLOW_INCOMPLETE) && p->reached_end && !KvErr_Occurred()) {
        _KvParser_RaiseIncompleteInput(p);
        return nullptr;
    }
    kv::peg::resetForSecondPass(p);
    kv::peg::runStartRule(p);
    if (!KvErr_Occurred()) {
        kv::peg::raiseGenericError(p, last);
    } else if (KvErr_ExceptionMatches(KvExc_SyntaxError) && p->tok->status == KV_TOKSTATUS_OK) {
        _KvParser_TokenizeRestForErrors(p);
    }
    _KvParser_SetSyntaxErrorMetadata(p);
    return nullptr;
}

KvAstMod *_KvParser_ParseString(const char *str, int start_rule, KvObject *filename, KvCompileOptions *flags,
                                KvArena *arena, KvObject *module, KvObject **incomplete) KV_NOEXCEPT {
    int cf = flags ? flags->flags : 0;
    // A requested feature_version counts only together with KV_CF_ONLY_AST; otherwise the default
    // applies.
    int featureVersion = flags && (cf & KV_CF_ONLY_AST) ? flags->feature_version : KV_PARSER_DEFAULT_FEATURE_VERSION;
    int newlineMode = start_rule == Kv_file_input ? 1 : 0;
    if (cf & KV_CF_ALLOW_INCOMPLETE_INPUT) newlineMode = 2;
    KvTokenizer *tok = _KvTokenizer_OverText(str, (cf & KV_CF_IGNORE_COOKIE) != 0, newlineMode);
    if (!tok) {
        // Decoding with the declared encoding runs before the tokenizer knows its file.
        if (filename && KvErr_ExceptionMatches(KvExc_SyntaxError)) {
            // The exception is taken off the thread while its attribute is set, then put back. If
            // setting it fails, exc is dropped and the newer error stands.
            kv::Ref exc(KvErr_GetRaisedException());
            if (KvObject_SetAttrString(exc.get(), "filename", filename) == 0) KvErr_SetRaisedException(exc.release());
        }
        return nullptr;
    }
    _KvTokenizer_SetFilename(tok, filename, module);
    int pflags = kv::peg::parserFlags(cf);
    KvPegParser *p = nullptr;
    KvAstMod *result = kv::peg::parseWith(tok, start_rule, pflags, featureVersion, nullptr, arena, &p);
    if (result && (pflags & KV_PARSER_ALLOW_INCOMPLETE)) {
        // A tree may still come from unfinished text. Bit 4 counts under any start rule, bit 2
        // under all but Kv_file_input, bit 1 only under Kv_single_input once the end was reached.
        // With bits equal to 2, Kv_file_input keeps its tree, while Kv_single_input is incomplete.
        int bits = tok->incomplete_flags;
        bool incompleteInput = (bits & 4) || (start_rule != Kv_file_input && (bits & 2)) ||
                               (start_rule == Kv_single_input && p->reached_end && (bits & 1));
        if (incompleteInput) {
            p->error_indicator = 0;
            _KvParser_RaiseIncompleteInput(p);
            // With an incomplete pointer the caller receives both the tree and the exception, and
            // owns the exception. Without one, the exception stays raised and null is returned.
            if (incomplete && kv::peg::isIncompleteInputError())
                *incomplete = KvErr_GetRaisedException();
            else
                result = nullptr;
        }
    }
    _KvParser_Destroy(p);
    _KvTokenizer_Release(tok);
    return result;
}

KvAstMod *_KvParser_ParseFileStream(FILE *fp, int start_rule, KvObject *filename, const char *enc, const char *ps1,
                                    const char *ps2, KvCompileOptions *flags, int *errcode, KvObject **interactive_src,
                                    KvArena *arena) KV_NOEXCEPT {
    bool interactive = ps1 || ps2;
    KvTokenizer *tok = nullptr;
    if (interactive) {
        tok = _KvTokenizer_Create(KV_TOKINPUT_INTERACTIVE);
        if (tok) {
            tok->input->fp = fp;
            tok->input->prompt = ps1;
            tok->input->next_prompt = ps2;
            if (enc && _KvTokenizer_SetEncoding(tok, enc) < 0) {
                _KvTokenizer_Release(tok);
                tok = nullptr;
            }
        }
    } else {
        tok = _KvTokenizer_FromFile(fp, enc);
    }
    if (!tok) {
        if (!KvErr_Occurred()) KvErr_NoMemory();
        return nullptr;
    }
    // Held until the function returns, so the name outlives the tokenizer it is given to.
    kv::Ref mainName{KvUnicode_FromString("__main__")};
    if (!mainName) {
        _KvTokenizer_Release(tok);
        return nullptr;
    }
    _KvTokenizer_SetFilename(tok, filename, mainName.get());
    int cf = flags ? flags->flags : 0;
    KvPegParser *p = nullptr;
    KvAstMod *result = kv::peg::parseWith(tok, start_rule, kv::peg::parserFlags(cf), KV_PARSER_DEFAULT_FEATURE_VERSION,
                                          errcode, arena, &p);
    if (result && interactive && interactive_src) {
        // the statement text: the lines the tokenizer still holds
        const char *text = tok->source.data;
        Kv_ssize_t n = text ? static_cast<Kv_ssize_t>(tok->source.used) : 0;
        KvObject *src = KvUnicode_DecodeUTF8(text ? text : "", n, "replace");
        if (!src) {
            result = nullptr;
        } else {
            // One reference is for the arena and one for the caller. If the arena refuses, it has
            // taken neither, so both are dropped.
            Kv_INCREF(src);
            if (_KvArena_AddKvObject(arena, src) < 0) {
                Kv_DECREF(src);
                Kv_DECREF(src);
                result = nullptr;
            } else {
                *interactive_src = src;
            }
        }
    }
    _KvParser_Destroy(p);
    _KvTokenizer_Release(tok);
    return result;
}

// The audit call precedes decoding and tokenizing, so a hook that refuses stops the compile before
// the text is looked at. Note that filename and start_rule come in the opposite order to
// _KvParser_ParseString.
KvAstMod *_KvParser_ParseStringAudited(const char *str, KvObject *filename, int start_rule, KvCompileOptions *flags,
                                       KvArena *arena, KvObject *module, KvObject **incomplete) KV_NOEXCEPT {
    if (KvSys_Audit("compile", "yO", str, filename ? filename : Kv_None) < 0) return nullptr;
    return _KvParser_ParseString(str, start_rule, filename, flags, arena, module, incomplete);
}

}  // extern "C"
