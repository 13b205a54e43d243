// Modules/_tokenize.cpp: the `_tokenize` module: the runtime's own tokenizer over source lines
// that a readline callable delivers, as an iterator of token tuples
// (type, text, (line, column), (end line, end column), line text). Columns are characters,
// so the byte columns of the tokenizer are converted against the decoded source line; the
// conversion is cached per line because tokens of one line arrive in order.

#include <string.h>

#include "Kavrel.h"
#include "internal/getargs.h"
#include "internal/parser.h"
#include "internal/tokenizer.h"

namespace kv {
namespace {

// Pulls tokens one at a time from a native tokenizer and turns them into tuples. iterNew checks
// the arguments, makes the tokenizer and hands it to the iterator, which releases it in
// iterDealloc. iterNext asks for a token, cuts its text and source line out of the held bytes
// through sourceAt and works out the columns; a failure that set no exception goes through
// raiseTokenizerError. The cached line, its number and the column shift pass from one call to the
// next, so tokens must be handled in the order they come. The module functions give each module
// object its own iterator type.
struct TokenizerIter {
    KvObject ob_base;
    KvTokenizer *tokenizer;
    // Set when the ENDMARKER token is reached; from then on iterNext stops without asking the
    // tokenizer again.
    int finished;
    // 0 or 1, from the truth test in parseArguments; iterNext reads it to decide whether token
    // types, texts and positions are adjusted.
    int extra_tokens;
    KvObject *line_text;       // decoded line of the most recent token whose line was decoded
    Kv_ssize_t line_number;    // start line of the most recent token
    Kv_ssize_t column_shift;   // bytes minus characters up to the end of the last token
};

// Per-module state. The type is a strong reference made by moduleExec, so moduleTraverse must
// report it and moduleClear must drop it.
struct ModuleState {
    KvTypeObject *iter_type;
};

ModuleState *stateOf(KvObject *module) noexcept { return static_cast<ModuleState *>(KvModule_GetState(module)); }

/// Bytes of the tokenizer's held source at offset `pos`, or null when no longer held.
const char *sourceAt(KvTokenizer *tok, int64_t pos) noexcept {
    const KvTokSourceText &s = tok->source;
    // Positions count from the start of the stream, while the buffer holds a window of it that
    // begins at `base`. With base 100 and used 50, position 120 is data + 20; position 150 is
    // still accepted, since the end of a token may lie just past the last byte.
    if (!s.data || pos < s.base || pos > s.base + s.used) return nullptr;
    return s.data + (pos - s.base);
}

// Returns false so that a caller can set the error and leave in one statement.
bool argumentError(const char *message) noexcept {
    KvErr_SetString(KvExc_TypeError, message);
    return false;
}

/// The constructor's arguments: (readline, /, *, extra_tokens, encoding=None).
bool parseArguments(KvObject *args, KvObject *kwargs, KvObject **readline, int *extra, const char **encoding) noexcept {
    // The count covers positional arguments alone, so passing extra_tokens by position fails here
    // too.
    if (KvTuple_GET_SIZE(args) != 1) {
        KvErr_Format(KvExc_TypeError, "tokenizeriter() takes exactly 1 positional argument (%zd given)",
                     KvTuple_GET_SIZE(args));
        return false;
    }
    *readline = KvTuple_GET_ITEM(args, 0);
    *extra = -1;
    *encoding = nullptr;
    if (kwargs) {
        Kv_ssize_t pos = 0;
        KvObject *key, *value;
        while (KvDict_Next(kwargs, &pos, &key, &value)) {
            if (KvUnicode_Check(key) && KvUnicode_CompareWithASCIIString(key, "extra_tokens") == 0) {
                int t = KvObject_IsTrue(value);
                // A negative result means the truth test itself raised. A successful one is 0 or
                // 1, which leaves -1 free to mean that extra_tokens was not given.
                if (t < 0) return false;
                *extra = t;
            } else if (KvUnicode_Check(key) && KvUnicode_CompareWithASCIIString(key, "encoding") == 0) {
                // An explicit None is refused as well; leaving the argument out is the way to get
                // a null encoding. The message names None itself instead of its type.
                if (!KvUnicode_Check(value)) {
                    KvErr_Format(KvExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", "tokenizeriter",
                                 "argument 'encoding'", "str",
                                 value == Kv_None ? "None" : KV_TYPE(value)->tp_name);
                    return false;
                }
                Kv_ssize_t n;
                // The bytes belong to the string object, so `encoding` is borrowed and must not be
                // freed; the string in kwargs has to outlive its use.
                const char *text = KvUnicode_AsUTF8AndSize(value, &n);
                if (!text) return false;
                // The encoding travels on as a C string, which ends at the first zero byte. For
                // "utf\0-8" strlen gives 3 while n is 6, so the name is rejected instead of being
                // cut short.
                if (static_cast<Kv_ssize_t>(strlen(text)) != n) {
                    KvErr_SetString(KvExc_ValueError, "embedded null character");
                    return false;
                }
                *encoding = text;
            } else {
                // The shared complaint proposes the closest of the accepted names.
                static const char *const names[] = {"extra_tokens", "encoding", nullptr};
                // If the tuple of names cannot be made, the error from that failure stands instead
                // of the complaint.
                KvObject *accepted = _KvArgParser_NewKeywordTuple(names, 2, 0);
                if (accepted) _KvArg_ErrorUnexpectedKeyword(kwargs, nullptr, accepted, "tokenizeriter");
                Kv_XDECREF(accepted);
                return false;
            }
        }
    }
    if (*extra < 0) return argumentError("tokenizeriter() missing required argument 'extra_tokens' (pos 2)");
    return true;
}

// Until the iterator exists, each failure must release the tokenizer by hand; once it is stored in
// `self`, iterDealloc owns that duty. Nothing after the allocation can fail, so a half-filled
// iterator is not returned.
KvObject *iterNew(KvTypeObject *type, KvObject *args, KvObject *kwargs) noexcept {
    KvObject *readline;
    int extra;
    const char *encoding;
    if (!parseArguments(args, kwargs, &readline, &extra, &encoding)) return nullptr;
    KvTokenizer *tok = _KvTokenizer_FromReadline(readline, encoding);
    if (!tok) return nullptr;
    KvObject *filename = KvUnicode_FromString("<string>");
    if (!filename) {
        _KvTokenizer_Release(tok);
        return nullptr;
    }
    _KvTokenizer_SetFilename(tok, filename, nullptr);
    Kv_DECREF(filename);
    auto *self = reinterpret_cast<TokenizerIter *>(type->tp_alloc(type, 0));
    if (!self) {
        _KvTokenizer_Release(tok);
        return nullptr;
    }
    self->tokenizer = tok;
    // The setting is stored twice: the tokenizer gets its own copy, and iterNext reads the
    // iterator's when it shapes the tuple.
    tok->extra_tokens = extra;
    tok->type_comments = 0;
    self->extra_tokens = extra;
    self->finished = 0;
    self->line_text = nullptr;
    self->line_number = 0;
    self->column_shift = 0;
    return reinterpret_cast<KvObject *>(self);
}

/// Characters whose UTF-8 lead bytes lie in bytes [start, end) of `line`'s UTF-8 form.
Kv_ssize_t charCount(KvObject *line, Kv_ssize_t start, Kv_ssize_t end) noexcept {
    return _KvParser_CharCountInRange(line, start, end);
}

/// Raises the exception that the tokenizer's failure status stands for; -1. The text of the
/// error carries the source read so far as its line, and its column is that line's length in
/// characters, since a status alone does not say where on the line the fault lies.
int raiseTokenizerError(KvTokenizer *tok) noexcept {
    KvTokenizerSnapshot snap;
    _KvTokenizer_Snapshot(tok, &snap);
    KvObject *filename = snap.filename ? snap.filename : Kv_None;
    // End of input inside a statement takes its own path: a plain SyntaxError gets its location
    // attached afterwards, with the number of bytes read as the column, held at 0 or above.
    if (snap.status == KV_TOKSTATUS_EOF) {
        int64_t read = snap.inp - snap.buf_start;
        KvErr_SetString(KvExc_SyntaxError, "unexpected EOF in multi-line statement");
        _KvErr_AttachSyntaxLocation(filename, snap.lineno, read < 0 ? 0 : static_cast<int>(read), snap.lineno, -1);
        return -1;
    }
    KvObject *cls = KvExc_SyntaxError;
    const char *message = "unknown tokenization error";
    switch (snap.status) {
    case KV_TOKSTATUS_INTERRUPTED:
        // An interrupt or lack of memory is no fault of the source, so these two return before any
        // location is built.
        KvErr_SetNone(KvExc_KeyboardInterrupt);
        return -1;
    case KV_TOKSTATUS_NOMEM:
        KvErr_NoMemory();
        return -1;
    case 13:  // a status of the numbering that this tokenizer does not set
        message = "invalid token";
        break;
    case KV_TOKSTATUS_TABSPACE:
        cls = KvExc_TabError;
        message = "inconsistent use of tabs and spaces in indentation";
        break;
    case KV_TOKSTATUS_TOODEEP:
        cls = KvExc_IndentationError;
        message = "too many levels of indentation";
        break;
    case KV_TOKSTATUS_DEDENT:
        cls = KvExc_IndentationError;
        message = "unindent does not match any outer indentation level";
        break;
    case KV_TOKSTATUS_LINECONT:
        message = "unexpected character after line continuation character";
        break;
    default:
        break;
    }
    const char *from = sourceAt(tok, snap.buf_start);
    const char *to = sourceAt(tok, snap.inp);
    // For the eight bytes of "x = 1 ?\n" n is 7. When either end is no longer held, n is 0 and the
    // error carries an empty text. Decoding with "replace" keeps malformed bytes from raising a
    // second error over the one being reported.
    Kv_ssize_t n = from && to && to > from ? to - from - 1 : 0;  // without the line's last byte
    KvObject *text = KvUnicode_DecodeUTF8(from ? from : "", n, "replace");
    if (!text) return -1;
    Kv_ssize_t col = _KvParser_ByteToCharOffset(text, to && from && to > from ? to - from : 0);
    // The exception takes the message and a tuple of file name, line, column, text, end line and
    // end column, the last two None. A negative column means the conversion failed, so no
    // arguments are built and that error stands.
    KvObject *args = col < 0 ? nullptr
                             : Kv_BuildValue("(s(OinOOO))", message, filename, static_cast<int>(snap.lineno), col,
                                             text, Kv_None, Kv_None);
    Kv_DECREF(text);
    if (!args) return -1;
    KvObject *exc = KvObject_Call(cls, args, nullptr);
    Kv_DECREF(args);
    if (!exc) return -1;
    KvErr_SetObject(cls, exc);
    Kv_DECREF(exc);
    return -1;
}

// Produces the next tuple in stages: fetch the token, decode its text, find or decode its line,
// convert both columns, then apply the extra_tokens adjustments. `text` and `line` are owned here
// until the tuple takes them, so each early exit has to drop what exists by then.
KvObject *iterNext(KvObject *op) noexcept {
    auto *self = reinterpret_cast<TokenizerIter *>(op);
    if (self->finished) {
        KvErr_SetString(KvExc_StopIteration, "EOF");
        return nullptr;
    }
    KvTokenizer *tok = self->tokenizer;
    KvLexedToken t{};
    int type = _KvTokenizer_NextToken(tok, &t);
    if (type == ERRORTOKEN) {
        // Metadata has no place in the tuple, so its reference is dropped on the failure path and
        // on the normal one.
        Kv_XDECREF(t.metadata);
        // An exception already set, such as one from the readline callable, must win; a status is
        // translated when nothing else explains the failure.
        if (!KvErr_Occurred()) raiseTokenizerError(tok);
        return nullptr;
    }
    Kv_XDECREF(t.metadata);

    // A negative offset, or a position outside the held source, leaves a null pointer, and the
    // token then gets an empty text.
    const char *tokStart = t.start >= 0 ? sourceAt(tok, t.start) : nullptr;
    const char *tokEnd = t.end >= 0 ? sourceAt(tok, t.end) : nullptr;
    KvObject *text = tokStart && tokEnd && tokEnd >= tokStart
                         ? KvUnicode_DecodeUTF8(tokStart, tokEnd - tokStart, nullptr)
                         : KvUnicode_FromString("");
    if (!text) return nullptr;

    bool stringish = type == STRING || type == FSTRING_MIDDLE || type == TSTRING_MIDDLE;
    // A string can span lines, and by the time it is returned tok->line_start points at its last
    // one. Going back from the token gives its first line: start 30 with col_offset 4 yields 26.
    // The decoded text then covers the lines from there to the tokenizer's input position.
    int64_t lineStart = stringish && t.start >= 0 && t.col_offset >= 0 ? t.start - t.col_offset : tok->line_start;
    // DEDENT tokens at the end of input count as trailing, like ENDMARKER: no source line stands
    // behind them.
    bool trailing = type == ENDMARKER || (type == DEDENT && tok->status == KV_TOKSTATUS_EOF);

    bool lineChanged = false;
    KvObject *line;
    if (self->extra_tokens && trailing) {
        line = KvUnicode_FromString("");
    } else if (t.end_lineno == self->line_number && self->line_text) {
        line = Kv_NewRef(self->line_text);
    } else {
        const char *from = sourceAt(tok, lineStart);
        const char *to = sourceAt(tok, tok->inp);
        Kv_ssize_t n = from && to && to >= from ? to - from : 0;
        if (n > 0 && tok->line_newline_state == 1 && from[n - 1] == '\n') --n;  // the tokenizer's own newline
        line = KvUnicode_DecodeUTF8(from ? from : "", n, "replace");
        if (line) {
            // The cache takes a reference of its own beside the one meant for the tuple. The shift
            // restarts at 0 because it is measured from the start of the newly decoded text.
            Kv_XSETREF(self->line_text, Kv_NewRef(line));
            self->column_shift = 0;
            lineChanged = true;
        }
    }
    if (!line) {
        Kv_DECREF(text);
        return nullptr;
    }

    // -1 remains as the column where a position cannot be related to the held source.
    Kv_ssize_t col = -1, endCol = -1;
    if (t.start >= lineStart && tokStart) {
        Kv_ssize_t b = t.start - lineStart;
        // On a fresh line there is no shift to build on, so the characters before the token are
        // counted once and the difference from the byte offset is kept.
        if (lineChanged) {
            col = charCount(self->line_text, 0, b);
            if (col < 0) goto fail;
            self->column_shift = b - col;
        } else {
            // In a line "é = 1" the é takes two bytes, so the shift after it is 1; the "=" at byte
            // 3 gets column 3 - 1 = 2. This relies on the bytes between tokens being one-byte
            // characters, since the shift grows by the tokens alone.
            col = b - self->column_shift;
        }
    }
    if (t.end >= tok->line_start && tokEnd) {
        Kv_ssize_t e = t.end - tok->line_start;
        // Within one line the end follows from the start and the length of the decoded text, with
        // no second scan of the line.
        if (t.lineno == t.end_lineno && col >= 0) {
            Kv_ssize_t bytes = t.end - t.start;
            Kv_ssize_t chars = KvUnicode_GET_LENGTH(text);
            endCol = col + chars;
            self->column_shift += bytes - chars;
        } else {
            // For a token over several lines the end column counts from its last line. With
            // lineStart 26 and tok->line_start 40, that line begins 14 bytes into the cached text,
            // and the count runs over the e bytes from there.
            Kv_ssize_t offset = tok->line_start - lineStart;  // current line within the cached text
            endCol = charCount(self->line_text, offset, offset + e);
            if (endCol < 0) goto fail;
            self->column_shift += e - endCol;
        }
    }
    self->line_number = t.lineno;

    {
        Kv_ssize_t line0 = t.lineno, line1 = t.end_lineno;
        if (self->extra_tokens) {
            if (trailing) {
                line0 = line1 = t.lineno + 1;
                col = endCol = 0;
            }
            // Collapses the specific operator types into OP. The test depends on the token numbers
            // from LPAR to EXCLAMATION forming one unbroken run of operators.
            if (type >= LPAR && type <= EXCLAMATION) type = OP;
            if (type == NEWLINE) {
                // Where the newline stands in the source, the text becomes the line ending itself,
                // "\r\n" or "\n"; a newline the tokenizer supplied keeps its text as it is.
                if (tok->line_newline_state != 1) {
                    const char *s = KvUnicode_AsUTF8(text);
                    Kv_SETREF(text, KvUnicode_FromString(s && s[0] == '\r' ? "\r\n" : "\n"));
                    if (!text) {
                        Kv_DECREF(line);
                        return nullptr;
                    }
                }
                // The end column grows by one for the line break, even where the text is the two
                // characters "\r\n".
                endCol++;
            } else if (type == NL && tok->line_newline_state == 1) {
                // The source has no such character, so the token must not claim one.
                Kv_SETREF(text, KvUnicode_FromString(""));
                if (!text) {
                    Kv_DECREF(line);
                    return nullptr;
                }
            }
        }
        // Set before the tuple is built, so iteration ends here even if building it fails.
        if (type == ENDMARKER) self->finished = 1;
        // The N codes hand the references to `text` and `line` over to the tuple, so neither is
        // dropped afterwards.
        KvObject *result = Kv_BuildValue("(iN(nn)(nn)N)", type, text, line0, col, line1, endCol, line);
        return result;
    }

// Reached when a character count fails; both references are still owned at that point.
fail:
    Kv_DECREF(text);
    Kv_DECREF(line);
    return nullptr;
}

// The object leaves the collector's list first, so that a collection cannot visit it half torn
// down. The type is read before the memory is freed and its reference dropped last, because
// instances of a heap type hold one.
void iterDealloc(KvObject *op) noexcept {
    auto *self = reinterpret_cast<TokenizerIter *>(op);
    KvTypeObject *type = KV_TYPE(op);
    KvObject_GC_UnTrack(op);
    Kv_CLEAR(self->line_text);
    if (self->tokenizer) _KvTokenizer_Release(self->tokenizer);
    type->tp_free(op);
    Kv_DECREF(type);
}

int iterTraverse(KvObject *op, KvVisitFn visit, void *arg) noexcept {
    auto *self = reinterpret_cast<TokenizerIter *>(op);
    Kv_VISIT(KV_TYPE(op));
    Kv_VISIT(self->line_text);
    // The tokenizer is a plain structure the collector does not know, so the objects it holds are
    // reported through the iterator. A readline callable that refers back to the iterator forms a
    // cycle that shows up this way.
    if (KvTokenizer *tok = self->tokenizer) {
        Kv_VISIT(tok->filename);
        Kv_VISIT(tok->module);
        if (tok->input) Kv_VISIT(tok->input->readline);
    }
    return 0;
}

KvSlotEntry iterSlots[] = {
    {Kv_tp_new, reinterpret_cast<void *>(iterNew)},
    {Kv_tp_dealloc, reinterpret_cast<void *>(iterDealloc)},
    {Kv_tp_traverse, reinterpret_cast<void *>(iterTraverse)},
    {Kv_tp_getattro, reinterpret_cast<void *>(KvObject_GenericGetAttr)},
    {Kv_tp_iter, reinterpret_cast<void *>(KvObject_SelfIter)},
    {Kv_tp_iternext, reinterpret_cast<void *>(iterNext)},
    {0, nullptr},
};

// The HAVE_GC flag goes together with iterTraverse and with the untracking in iterDealloc; they
// must change together.
KvType_Spec iterSpec = {"_tokenize.TokenizerIter", static_cast<int32_t>(sizeof(TokenizerIter)), 0,
                        Kv_TPFLAGS_DEFAULT | Kv_TPFLAGS_HAVE_GC | Kv_TPFLAGS_IMMUTABLETYPE, iterSlots};

int moduleExec(KvObject *module) noexcept {
    if (!KvModule_Check(module)) {
        KvErr_SetString(KvExc_TypeError, "bad argument type for built-in operation");
        return -1;
    }
    ModuleState *st = stateOf(module);
    // The type is created anew for each module object, so interpreters do not share it. The state
    // keeps the reference that iterNew's `type` argument does not depend on.
    st->iter_type = reinterpret_cast<KvTypeObject *>(KvType_FromModuleAndSpec(module, &iterSpec, nullptr));
    if (!st->iter_type) return -1;
    return KvModule_AddType(module, st->iter_type);
}

int moduleTraverse(KvObject *module, KvVisitFn visit, void *arg) noexcept {
    ModuleState *st = static_cast<ModuleState *>(KvModule_GetState_DuringGC(module));
    // The state can be null when a collection comes before it has been allocated.
    if (st) Kv_VISIT(st->iter_type);
    return 0;
}

int moduleClear(KvObject *module) noexcept {
    // Kv_CLEAR leaves a null pointer, so when moduleFree comes after a collection has cleared the
    // module, the second pass does nothing.
    if (ModuleState *st = stateOf(module)) Kv_CLEAR(st->iter_type);
    return 0;
}

void moduleFree(void *module) noexcept { moduleClear(static_cast<KvObject *>(module)); }

KvABIInfo tokenizeAbiInfo = {1, 0, KvABIInfo_INTERNAL | KvABIInfo_GIL, KV_VERSION_HEX, KV_VERSION_HEX};

KvSlotEntry moduleSlots[] = {
    {Kv_mod_abi, &tokenizeAbiInfo},
    {Kv_mod_exec, reinterpret_cast<void *>(moduleExec)},
    {Kv_mod_multiple_interpreters, Kv_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Kv_mod_gil, reinterpret_cast<void *>(1)},
    {0, nullptr},
};

KvModuleDef tokenizeModuleDef = {KvModuleDef_HEAD_INIT, "_tokenize", nullptr, sizeof(ModuleState), nullptr,
                                 moduleSlots, moduleTraverse, moduleClear, moduleFree};

}  // namespace
}  // namespace kv

// Returns the definition instead of a finished module; the import machinery creates the module and
// then runs moduleExec on it.
extern "C" KV_EXPORT KvObject *KvInit__tokenize(void) noexcept { return KvModuleDef_Init(&kv::tokenizeModuleDef); }
