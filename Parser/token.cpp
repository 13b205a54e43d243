// Parser/token.cpp: token names, the operator maps and the reserved/soft keyword tables.

#include "internal/tokenizer.h"

#include <string.h>

namespace kv {
namespace {

constexpr KvKeywordEntry kKeywordRows[] = {
#define KEYWORD(text, id) {text, id},
#include "internal/keywords.def"
};
constexpr int kKeywordCount = sizeof kKeywordRows / sizeof kKeywordRows[0];

// One block holding every list back to back, each followed by its terminator; built once at
// compile time from the rows so the length lists can never disagree with the row file.
struct KeywordStore {
    // Each row is stored at most once and each length adds one terminator, which gives this size.
    KvKeywordEntry entries[kKeywordCount + KV_KEYWORD_LIST_COUNT];
    int first[KV_KEYWORD_LIST_COUNT];
};

// For each length from 0 up it scans all rows and takes those that match, so rows of equal length
// keep their order from the row file. A keyword of KV_KEYWORD_LIST_COUNT characters or more would
// end up in no list.
constexpr KeywordStore buildStore() {
    KeywordStore s{};
    int n = 0;
    for (int len = 0; len < KV_KEYWORD_LIST_COUNT; len++) {
        s.first[len] = n;
        for (const KvKeywordEntry &row : kKeywordRows) {
            // The length is counted by hand because strlen is not usable in a constant expression.
            int l = 0;
            while (row.text[l]) l++;
            if (l == len) s.entries[n++] = row;
        }
        // A length without keywords gets just this terminator, so a lookup there ends at once
        // instead of running into the next list.
        s.entries[n++] = {nullptr, -1};
    }
    return s;
}

// constinit makes the compiler reject an initializer that would need code at startup, so the lists
// are ready before any dynamic initialization.
constinit KeywordStore gStore = buildStore();

}  // namespace
}  // namespace kv

extern "C" {

// Indexed by token id, so the order of the rows in the definition file matters. A token with fixed
// text shows that text, any other shows its macro name; a null closes the table.
const char *const _KvParser_TokenNames[N_TOKENS + 2] = {
#define TOKEN(name, text) (text) ? (text) : #name,
#include "internal/tokens.def"
    nullptr,
};

// The index is the keyword length, 0 to 8. The entries are written out by hand: if
// KV_KEYWORD_LIST_COUNT grows, rows must be added here, or the new lengths hold null pointers that
// the lookup would follow.
KvKeywordEntry *const _KvParser_KeywordLists[KV_KEYWORD_LIST_COUNT] = {
    &kv::gStore.entries[kv::gStore.first[0]], &kv::gStore.entries[kv::gStore.first[1]],
    &kv::gStore.entries[kv::gStore.first[2]], &kv::gStore.entries[kv::gStore.first[3]],
    &kv::gStore.entries[kv::gStore.first[4]], &kv::gStore.entries[kv::gStore.first[5]],
    &kv::gStore.entries[kv::gStore.first[6]], &kv::gStore.entries[kv::gStore.first[7]],
    &kv::gStore.entries[kv::gStore.first[8]],
};

// These words are kept apart from the length lists and end with a null. _KvToken_KeywordType does
// not search them.
const char *const _KvParser_SoftKeywords[] = {
#define SOFT_KEYWORD(text) text,
#include "internal/keywords.def"
    nullptr,
};

int _KvToken_OneChar(int c) noexcept {
    switch (c) {
    case '!': return EXCLAMATION;
    case '%': return PERCENT;
    case '&': return AMPER;
    case '(': return LPAR;
    case ')': return RPAR;
    case '*': return STAR;
    case '+': return PLUS;
    case ',': return COMMA;
    case '-': return MINUS;
    case '.': return DOT;
    case '/': return SLASH;
    case ':': return COLON;
    case ';': return SEMI;
    case '<': return LESS;
    case '=': return EQUAL;
    case '>': return GREATER;
    case '@': return AT;
    case '[': return LSQB;
    case ']': return RSQB;
    case '^': return CIRCUMFLEX;
    case '{': return LBRACE;
    case '|': return VBAR;
    case '}': return RBRACE;
    case '~': return TILDE;
    }
    // OP serves as the answer for "no such operator" in all three lookups.
    return OP;
}

// The order of tests inside a case is free, since each needs a different second character. A pair
// such as `+-` leaves the switch and yields OP.
int _KvToken_TwoChars(int c1, int c2, int alt_not_equal) noexcept {
    switch (c1) {
    case '!': if (c2 == '=') return NOTEQUAL; break;
    case '%': if (c2 == '=') return PERCENTEQUAL; break;
    case '&': if (c2 == '=') return AMPEREQUAL; break;
    case '*':
        if (c2 == '*') return DOUBLESTAR;
        if (c2 == '=') return STAREQUAL;
        break;
    case '+': if (c2 == '=') return PLUSEQUAL; break;
    case '-':
        if (c2 == '=') return MINEQUAL;
        if (c2 == '>') return RARROW;
        break;
    case '/':
        if (c2 == '/') return DOUBLESLASH;
        if (c2 == '=') return SLASHEQUAL;
        break;
    case ':': if (c2 == '=') return COLONEQUAL; break;
    case '<':
        if (c2 == '<') return LEFTSHIFT;
        if (c2 == '=') return LESSEQUAL;
        // `<>` is an operator only when the caller asks for the alternative spelling of not-equal.
        if (c2 == '>') return alt_not_equal ? NOTEQUAL : OP;
        break;
    case '=': if (c2 == '=') return EQEQUAL; break;
    case '>':
        if (c2 == '=') return GREATEREQUAL;
        if (c2 == '>') return RIGHTSHIFT;
        break;
    case '@': if (c2 == '=') return ATEQUAL; break;
    case '^': if (c2 == '=') return CIRCUMFLEXEQUAL; break;
    case '|':
        if (c2 == '=') return VBAREQUAL;
        if (c2 == '>') return PIPE_OP;
        break;
    }
    return OP;
}

// Apart from the ellipsis each three-character operator is a doubled character followed by `=`,
// such as `**=`.
int _KvToken_ThreeChars(int c1, int c2, int c3) noexcept {
    if (c3 == '=') {
        if (c1 == '*' && c2 == '*') return DOUBLESTAREQUAL;
        if (c1 == '/' && c2 == '/') return DOUBLESLASHEQUAL;
        if (c1 == '<' && c2 == '<') return LEFTSHIFTEQUAL;
        if (c1 == '>' && c2 == '>') return RIGHTSHIFTEQUAL;
    }
    if (c1 == '.' && c2 == '.' && c3 == '.') return ELLIPSIS;
    return OP;
}

int _KvToken_KeywordType(const char *text, Kv_ssize_t length) noexcept {
    // The length is used as an index below, so it is checked first; a word too long for any list
    // is a plain name.
    if (!text || length <= 0 || length >= KV_KEYWORD_LIST_COUNT) return NAME;
    // Each text in this list has exactly length characters, so comparing that many bytes is a full
    // match and the input needs no terminator. For `in` only the two-letter words are compared.
    for (const KvKeywordEntry *e = _KvParser_KeywordLists[length]; e->text; e++)
        if (memcmp(e->text, text, static_cast<size_t>(length)) == 0) return e->id;
    return NAME;
}

}  // extern "C"
