// tools/gen_grammar.cpp: reads the grammar files (Parser/grammar/*.kvg) and writes the rule
// functions of the parser as one C++ source file.
//
//   gen_grammar [--check] [--strict] [-o OUTPUT] FILE.kvg...
//
// --check   parse and validate only; report problems as FILE:LINE: error/warning.
// --strict  a rule that is referenced but defined nowhere is an error (default: a warning
//           and a rule that always fails, because the grammar files are written in parallel).
//
// The generator runs on the build host, so it is plain C++ without the runtime: it reads
// the token and keyword tables straight from their definition files so that a grammar
// naming an unknown token or keyword fails here rather than in the compiler.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- token and keyword tables ---------------------------------------------------------

const char *const kTokenNames[] = {
#define TOKEN(name, text) #name,
#include "internal/tokens.def"
#undef TOKEN
};

struct Keyword {
    const char *text;
    int id;
};
const Keyword kKeywords[] = {
#define KEYWORD(text, id) {text, id},
#include "internal/keywords.def"
};
const char *const kSoftKeywords[] = {
#define SOFT_KEYWORD(text) text,
#include "internal/keywords.def"
};

struct Operator {
    const char *text;
    const char *token;
};
// Operator text to token kind; the table is the tokenizer's own spelling of each operator.
const Operator kOperators[] = {
    {"(", "LPAR"},          {")", "RPAR"},          {"[", "LSQB"},
    {"]", "RSQB"},          {":", "COLON"},         {",", "COMMA"},
    {";", "SEMI"},          {"+", "PLUS"},          {"-", "MINUS"},
    {"*", "STAR"},          {"/", "SLASH"},         {"|", "VBAR"},
    {"&", "AMPER"},         {"<", "LESS"},          {">", "GREATER"},
    {"=", "EQUAL"},         {".", "DOT"},           {"%", "PERCENT"},
    {"{", "LBRACE"},        {"}", "RBRACE"},        {"==", "EQEQUAL"},
    {"!=", "NOTEQUAL"},     {"<>", "NOTEQUAL"},     {"<=", "LESSEQUAL"},
    {">=", "GREATEREQUAL"}, {"~", "TILDE"},         {"^", "CIRCUMFLEX"},
    {"<<", "LEFTSHIFT"},    {">>", "RIGHTSHIFT"},   {"**", "DOUBLESTAR"},
    {"+=", "PLUSEQUAL"},    {"-=", "MINEQUAL"},     {"*=", "STAREQUAL"},
    {"/=", "SLASHEQUAL"},   {"%=", "PERCENTEQUAL"}, {"&=", "AMPEREQUAL"},
    {"|=", "VBAREQUAL"},    {"^=", "CIRCUMFLEXEQUAL"}, {"<<=", "LEFTSHIFTEQUAL"},
    {">>=", "RIGHTSHIFTEQUAL"}, {"**=", "DOUBLESTAREQUAL"}, {"//", "DOUBLESLASH"},
    {"//=", "DOUBLESLASHEQUAL"}, {"@", "AT"},       {"@=", "ATEQUAL"},
    {"->", "RARROW"},       {"...", "ELLIPSIS"},    {":=", "COLONEQUAL"},
    {"|>", "PIPE_OP"},      {"!", "EXCLAMATION"},
};

// Sequence aliases of the syntax tree, so that a rule declared with an alias and an item
// of the spelled-out template type compare equal.
const char *const kSeqAliases[][2] = {
    {"KvAstSeq", "void"},
    {"KvAstIdentifierSeq", "KvObject"},
    {"KvAstStmtSeq", "KvAstStmt"},
    {"KvAstExprSeq", "KvAstExpr"},
    {"KvAstComprehensionSeq", "KvAstComprehension"},
    {"KvAstExceptHandlerSeq", "KvAstExceptHandler"},
    {"KvAstArgSeq", "KvAstArg"},
    {"KvAstKeywordSeq", "KvAstKeyword"},
    {"KvAstAliasSeq", "KvAstAlias"},
    {"KvAstWithItemSeq", "KvAstWithItem"},
    {"KvAstMatchCaseSeq", "KvAstMatchCase"},
    {"KvAstPatternSeq", "KvAstPattern"},
    {"KvAstTypeIgnoreSeq", "KvAstTypeIgnore"},
    {"KvAstTypeParamSeq", "KvAstTypeParam"},
};

constexpr int kFirstMemoKey = 1000;
constexpr int kLastMemoKey = 1300;
// The type of a call to a rule that no file defines: converts to any pointer, always null.
const char *const kAnyType = "KvgAny";
const char *const kTokenType = "KvParserToken*";

bool isTokenName(const std::string &s) {
    for (const char *t : kTokenNames)
        if (s == t) return true;
    return false;
}
int keywordId(const std::string &s) {
    for (const Keyword &k : kKeywords)
        if (s == k.text) return k.id;
    return -1;
}
bool isSoftKeyword(const std::string &s) {
    for (const char *t : kSoftKeywords)
        if (s == t) return true;
    return false;
}
const char *operatorToken(const std::string &s) {
    for (const Operator &o : kOperators)
        if (s == o.text) return o.token;
    return nullptr;
}

bool isCxxKeyword(const std::string &s) {
    static const char *const words[] = {
        "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char",
        "class", "const", "constexpr", "continue", "default", "delete", "do", "double",
        "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend",
        "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept",
        "not", "nullptr", "operator", "or", "private", "protected", "public", "register",
        "return", "short", "signed", "sizeof", "static", "struct", "switch", "template",
        "this", "throw", "true", "try", "typedef", "typeid", "typename", "union",
        "unsigned", "using", "virtual", "void", "volatile", "while", "xor", "concept",
        "requires", "co_await", "co_yield", "co_return", "char8_t", "consteval",
        "constinit", "decltype", "static_assert", "thread_local", "wchar_t", "EXTRA"};
    for (const char *w : words)
        if (s == w) return true;
    return false;
}

// ---- diagnostics ------------------------------------------------------------------------

int gErrors = 0;
int gWarnings = 0;

void diag(const std::string &file, int line, bool error, const std::string &msg) {
    std::fprintf(stderr, "%s:%d: %s: %s\n", file.c_str(), line, error ? "error" : "warning",
                 msg.c_str());
    if (error)
        ++gErrors;
    else
        ++gWarnings;
}

// ---- grammar model ----------------------------------------------------------------------

struct Alt;

struct Item {
    enum Kind { Token, Keyword, Soft, Rule, Group, Cut, Look, Opt, Repeat, Force } kind;
    std::string name;      // Token: kind name; Keyword/Soft: the text; Rule: rule name
    int keyword = -1;      // Keyword: its id
    std::vector<Alt> *alts = nullptr;  // Group
    Item *sub = nullptr;   // Look/Opt/Repeat/Force: the inner item
    Item *sep = nullptr;   // Repeat: separator token, or null
    bool positive = true;  // Look
    bool plus = false;     // Repeat: one or more
    std::string bind;      // x=ITEM
    std::string file;
    int line = 0;
    // Filled by the generator.
    std::string fn;        // Group/Repeat: the helper function's name
};

struct Alt {
    std::vector<Item *> items;
    std::string action;  // without the braces; empty when absent
    bool hasAction = false;
    bool errorOnly = false;
    std::string file;
    int line = 0;
    int actionLine = 0;
    std::string text;  // source text, for comments
};

struct RuleDef {
    std::string name;
    std::string type;
    bool memo = false;
    bool leftrec = false;
    bool quickAtom = false;
    std::vector<Alt> alts;
    std::string file;
    int line = 0;
    std::string text;  // source text of the whole rule
    int key = 0;
};

struct AliasDef {
    std::string name, target, file;
    int line = 0;
};

struct StartDef {
    int symbol = 0;
    std::string rule, file;
    int line = 0;
};

// Every rule, item and group is owned here and freed at exit; the grammar structures
// only point at one another.
template <typename T>
T *owned() {
    static std::vector<std::unique_ptr<T>> pool;
    pool.push_back(std::make_unique<T>());
    return pool.back().get();
}

std::vector<RuleDef *> gRules;
std::map<std::string, RuleDef *> gRuleByName;
std::vector<AliasDef> gAliases;
std::map<std::string, std::string> gAliasTarget;
std::vector<StartDef> gStarts;

struct CodeDef {
    std::string text, file;
    int line = 0;
};
std::vector<CodeDef> gCode;

// ---- reading a grammar file -------------------------------------------------------------

class Reader {
  public:
    Reader(std::string file, std::string text) : file_(std::move(file)), s_(std::move(text)) {}

    void run() {
        for (;;) {
            skipSpace();
            if (atEnd()) break;
            int line = line_;
            if (atDirective("rule")) {
                readRule();
            } else if (atDirective("alias")) {
                readAlias();
            } else if (atDirective("start")) {
                readStart();
            } else if (atDirective("code")) {
                readCode();
            } else {
                error(line, "expected 'rule', 'alias', 'start' or 'code'");
                skipLine();
            }
        }
    }

  private:
    std::string file_;
    std::string s_;
    size_t pos_ = 0;
    int line_ = 1;

    bool atEnd() const { return pos_ >= s_.size(); }
    char peek(size_t off = 0) const { return pos_ + off < s_.size() ? s_[pos_ + off] : '\0'; }
    void advance() {
        if (s_[pos_] == '\n') ++line_;
        ++pos_;
    }
    void error(int line, const std::string &msg) { diag(file_, line, true, msg); }
    void warning(int line, const std::string &msg) { diag(file_, line, false, msg); }

    void skipLine() {
        while (!atEnd() && peek() != '\n') advance();
    }
    void skipSpace() {
        while (!atEnd()) {
            char c = peek();
            if (c == '#') {
                skipLine();
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                advance();
            } else {
                break;
            }
        }
    }
    // Spaces and comments, but not the end of the line.
    void skipInlineSpace() {
        while (!atEnd()) {
            char c = peek();
            if (c == '#') {
                while (!atEnd() && peek() != '\n') ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }
    bool firstOnLine() const {
        size_t i = pos_;
        while (i > 0) {
            char c = s_[i - 1];
            if (c == '\n') return true;
            if (c != ' ' && c != '\t' && c != '\r') return false;
            --i;
        }
        return true;
    }
    static bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
    static bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

    bool atWord(const char *w) const {
        size_t n = std::strlen(w);
        if (s_.compare(pos_, n, w) != 0) return false;
        return !identChar(pos_ + n < s_.size() ? s_[pos_ + n] : '\0');
    }
    bool atDirective(const char *w) const { return firstOnLine() && atWord(w); }
    bool atAnyDirective() const {
        return atDirective("rule") || atDirective("alias") || atDirective("start") || atDirective("code");
    }

    std::string readIdent() {
        std::string r;
        if (!identStart(peek())) return r;
        while (!atEnd() && identChar(peek())) r += s_[pos_++];
        return r;
    }

    std::string readRestOfLine() {
        std::string r;
        while (!atEnd() && peek() != '\n' && peek() != '#') r += s_[pos_++];
        while (!r.empty() && std::isspace(static_cast<unsigned char>(r.back()))) r.pop_back();
        return r;
    }

    void readRule() {
        auto *rule = owned<RuleDef>();
        rule->file = file_;
        rule->line = line_;
        size_t textStart = pos_;
        pos_ += 4;
        skipInlineSpace();
        rule->name = readIdent();
        if (rule->name.empty()) {
            error(line_, "expected a rule name after 'rule'");
            skipLine();
            return;
        }
        skipInlineSpace();
        if (peek() != ':') {
            error(line_, "expected ':' and a C++ type after the rule name '" + rule->name + "'");
            skipLine();
            return;
        }
        ++pos_;
        std::string rest = readRestOfLine();
        // The type runs up to the first flag word; flags follow it in any order.
        std::vector<std::string> words;
        {
            size_t i = 0;
            while (i < rest.size()) {
                while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
                size_t j = i;
                while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
                if (j > i) words.push_back(rest.substr(i, j - i));
                i = j;
            }
        }
        std::string type;
        size_t w = 0;
        for (; w < words.size(); ++w) {
            const std::string &x = words[w];
            if (x == "memo" || x == "leftrec" || x == "quickatom") break;
            if (!type.empty()) type += ' ';
            type += x;
        }
        for (; w < words.size(); ++w) {
            const std::string &x = words[w];
            if (x == "memo") {
                rule->memo = true;
            } else if (x == "leftrec") {
                rule->leftrec = true;
                rule->memo = true;
            } else if (x == "quickatom") {
                rule->quickAtom = true;
            } else {
                error(rule->line, "unknown rule flag '" + x + "' (memo, leftrec, quickatom)");
            }
        }
        if (type.empty()) error(rule->line, "rule '" + rule->name + "' has no C++ type");
        rule->type = type;
        for (;;) {
            skipSpace();
            if (atEnd() || atAnyDirective()) break;
            if (peek() != '|') {
                error(line_, "expected '|' to start an alternative of rule '" + rule->name + "'");
                skipLine();
                continue;
            }
            ++pos_;
            Alt alt;
            if (readAlt(alt, false)) rule->alts.push_back(std::move(alt));
        }
        rule->text = s_.substr(textStart, pos_ - textStart);
        while (!rule->text.empty() && std::isspace(static_cast<unsigned char>(rule->text.back())))
            rule->text.pop_back();
        if (rule->alts.empty()) error(rule->line, "rule '" + rule->name + "' has no alternatives");
        gRules.push_back(rule);
    }

    void readAlias() {
        int line = line_;
        pos_ += 5;
        skipInlineSpace();
        AliasDef a;
        a.file = file_;
        a.line = line;
        a.name = readIdent();
        skipInlineSpace();
        if (a.name.empty() || peek() != '=') {
            error(line, "expected 'alias NAME = RULE'");
            skipLine();
            return;
        }
        ++pos_;
        skipInlineSpace();
        a.target = readIdent();
        skipInlineSpace();
        if (a.target.empty() || (!atEnd() && peek() != '\n')) {
            error(line, "expected 'alias NAME = RULE'");
            skipLine();
            return;
        }
        gAliases.push_back(a);
    }

    // code { C++ } copies support code for the actions into the generated file.
    void readCode() {
        int line = line_;
        pos_ += 4;
        skipSpace();
        if (peek() != '{') {
            error(line, "expected '{' after 'code'");
            skipLine();
            return;
        }
        CodeDef c;
        c.file = file_;
        c.line = line_;
        if (readAction(c.text, &c.line)) gCode.push_back(c);
    }

    void readStart() {
        int line = line_;
        pos_ += 5;
        skipInlineSpace();
        StartDef d;
        d.file = file_;
        d.line = line;
        std::string num;
        while (std::isdigit(static_cast<unsigned char>(peek()))) num += s_[pos_++];
        skipInlineSpace();
        d.rule = readIdent();
        skipInlineSpace();
        if (num.empty() || d.rule.empty() || (!atEnd() && peek() != '\n')) {
            error(line, "expected 'start NUMBER RULE'");
            skipLine();
            return;
        }
        d.symbol = std::atoi(num.c_str());
        gStarts.push_back(d);
    }

    // One alternative, after its '|'. inGroup: it ends at '|' or ')' of the group.
    bool readAlt(Alt &alt, bool inGroup) {
        alt.file = file_;
        skipSpace();
        alt.line = line_;
        size_t textStart = pos_;
        if (atWord("error") && s_.compare(pos_, 10, "error-only") == 0 &&
            !identChar(pos_ + 10 < s_.size() ? s_[pos_ + 10] : '\0')) {
            alt.errorOnly = true;
            pos_ += 10;
        }
        bool ok = true;
        for (;;) {
            skipSpace();
            if (atEnd()) break;
            if (!inGroup && atAnyDirective()) break;
            char c = peek();
            if (c == '|') break;
            if (inGroup && (c == ')' || c == ']')) break;
            if (c == '{') {
                if (!readAction(alt.action, &alt.actionLine)) return false;
                alt.hasAction = true;
                skipSpace();
                if (!atEnd() && !(!inGroup && atAnyDirective()) && peek() != '|' &&
                    !(inGroup && (peek() == ')' || peek() == ']'))) {
                    error(line_, "unexpected text after the action");
                    ok = false;
                    skipLine();
                }
                break;
            }
            Item *it = readItem();
            if (!it) {
                ok = false;
                // Resynchronise at the next alternative.
                while (!atEnd() && peek() != '|' && peek() != '\n') ++pos_;
                if (inGroup) return false;
                break;
            }
            alt.items.push_back(it);
        }
        alt.text = s_.substr(textStart, pos_ - textStart);
        while (!alt.text.empty() && std::isspace(static_cast<unsigned char>(alt.text.back())))
            alt.text.pop_back();
        if (alt.items.empty() && !alt.hasAction && ok) {
            error(alt.line, "empty alternative");
            return false;
        }
        return ok;
    }

    // Balanced braces; braces inside C++ string and character literals and comments do
    // not count.
    bool readAction(std::string &out, int *firstLine = nullptr) {
        int line = line_;
        advance();  // '{'
        int depth = 1;
        std::string r;
        while (!atEnd()) {
            char c = peek();
            if (c == '"' || c == '\'') {
                char q = c;
                r += c;
                advance();
                while (!atEnd() && peek() != q) {
                    if (peek() == '\\') {
                        r += s_[pos_];
                        advance();
                        if (atEnd()) break;
                    }
                    if (peek() == '\n') break;
                    r += s_[pos_];
                    advance();
                }
                if (atEnd() || peek() != q) {
                    error(line_, "unterminated literal in action");
                    return false;
                }
                r += q;
                advance();
                continue;
            }
            if (c == '/' && peek(1) == '/') {
                while (!atEnd() && peek() != '\n') advance();
                continue;
            }
            if (c == '/' && peek(1) == '*') {
                advance();
                advance();
                while (!atEnd() && !(peek() == '*' && peek(1) == '/')) {
                    if (peek() == '\n') r += '\n';
                    advance();
                }
                if (!atEnd()) {
                    advance();
                    advance();
                }
                r += ' ';
                continue;
            }
            if (c == '{') ++depth;
            if (c == '}') {
                if (--depth == 0) {
                    advance();
                    // Trim.
                    size_t a = 0, b = r.size();
                    while (a < b && std::isspace(static_cast<unsigned char>(r[a]))) ++a;
                    if (firstLine) *firstLine = line + static_cast<int>(std::count(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(a), '\n'));
                    while (b > a && std::isspace(static_cast<unsigned char>(r[b - 1]))) --b;
                    out = r.substr(a, b - a);
                    if (out.empty()) {
                        error(line, "empty action");
                        return false;
                    }
                    return true;
                }
            }
            r += c;
            advance();
        }
        error(line, "unbalanced '{' in action");
        return false;
    }

    Item *newItem(Item::Kind k) {
        auto *it = owned<Item>();
        it->kind = k;
        it->file = file_;
        it->line = line_;
        return it;
    }

    // 'x' (operator or hard keyword) or "w" (soft keyword).
    Item *readQuoted() {
        char q = peek();
        int line = line_;
        ++pos_;
        std::string t;
        while (!atEnd() && peek() != q && peek() != '\n') t += s_[pos_++];
        if (peek() != q) {
            error(line, "unterminated quoted token");
            return nullptr;
        }
        ++pos_;
        if (t.empty()) {
            error(line, "empty quoted token");
            return nullptr;
        }
        if (q == '"') {
            bool word = identStart(t[0]);
            for (char c : t) word = word && identChar(c);
            if (!word) {
                error(line, "\"" + t + "\" is not a word; soft keywords are names");
                return nullptr;
            }
            if (keywordId(t) >= 0) {
                error(line, "\"" + t + "\" is a hard keyword: write '" + t + "'");
                return nullptr;
            }
            if (!isSoftKeyword(t))
                warning(line, "\"" + t + "\" is not in the soft-keyword list; it matches a NAME with that text");
            Item *it = newItem(Item::Soft);
            it->line = line;
            it->name = t;
            return it;
        }
        int kw = keywordId(t);
        if (kw >= 0) {
            Item *it = newItem(Item::Keyword);
            it->line = line;
            it->name = t;
            it->keyword = kw;
            return it;
        }
        const char *tok = operatorToken(t);
        if (!tok) {
            if (identStart(t[0]))
                error(line, "'" + t + "' is not a hard keyword (a soft keyword is written \"" + t + "\")");
            else
                error(line, "'" + t + "' is not an operator token");
            return nullptr;
        }
        Item *it = newItem(Item::Token);
        it->line = line;
        it->name = tok;
        return it;
    }

    Item *readGroup(char open) {
        int line = line_;
        char close = open == '(' ? ')' : ']';
        ++pos_;
        auto *alts = owned<std::vector<Alt>>();
        bool ok = true;
        for (;;) {
            skipSpace();
            if (peek() == '|') ++pos_;
            Alt alt;
            if (!readAlt(alt, true)) {
                ok = false;
                break;
            }
            alts->push_back(std::move(alt));
            skipSpace();
            if (peek() == '|') continue;
            break;
        }
        skipSpace();
        if (!ok || peek() != close) {
            if (ok) error(line, std::string("expected '") + close + "' to close the group");
            // Skip to the close or the end of the line.
            while (!atEnd() && peek() != close && peek() != '\n') ++pos_;
            if (peek() == close) ++pos_;
            return nullptr;
        }
        ++pos_;
        Item *g = newItem(Item::Group);
        g->line = line;
        g->alts = alts;
        if (open == '[') {
            Item *o = newItem(Item::Opt);
            o->line = line;
            o->sub = g;
            return o;
        }
        return g;
    }

    Item *readPrimary() {
        char c = peek();
        if (c == '\'' || c == '"') return readQuoted();
        if (c == '(' || c == '[') return readGroup(c);
        if (identStart(c)) {
            int line = line_;
            std::string id = readIdent();
            if (isTokenName(id)) {
                Item *it = newItem(Item::Token);
                it->line = line;
                it->name = id;
                return it;
            }
            bool upper = true;
            for (char ch : id) upper = upper && !std::islower(static_cast<unsigned char>(ch));
            if (upper) {
                error(line, "'" + id + "' is not a token kind");
                return nullptr;
            }
            Item *it = newItem(Item::Rule);
            it->line = line;
            it->name = id;
            return it;
        }
        error(line_, std::string("unexpected character '") + c + "'");
        return nullptr;
    }

    Item *readItem() {
        int line = line_;
        std::string bind;
        // NAME '=' binds; '==' never appears unquoted in the notation.
        if (identStart(peek())) {
            size_t save = pos_;
            std::string id = readIdent();
            skipInlineSpace();
            if (peek() == '=' && !id.empty()) {
                ++pos_;
                skipInlineSpace();
                bind = id;
            } else {
                pos_ = save;
            }
        }
        if (atWord("commit") || peek() == '~') {
            if (peek() == '~') ++pos_; else pos_ += 6;
            if (!bind.empty()) error(line, "a commit cannot be bound");
            Item *it = newItem(Item::Cut);
            it->line = line;
            return it;
        }
        if (peek() == '&' || peek() == '!') {
            bool pos = peek() == '&';
            ++pos_;
            skipInlineSpace();
            Item *sub = readPrimary();
            if (!sub) return nullptr;
            if (!bind.empty()) error(line, "a lookahead cannot be bound");
            Item *it = newItem(Item::Look);
            it->line = line;
            it->positive = pos;
            it->sub = sub;
            return it;
        }
        if (atWord("force")) {
            pos_ += 5;
            skipInlineSpace();
            Item *sub = readPrimary();
            if (!sub) return nullptr;
            if (sub->kind != Item::Token && sub->kind != Item::Keyword) {
                error(line, "force takes a token ('x', a hard keyword or a token kind)");
                return nullptr;
            }
            Item *it = newItem(Item::Force);
            it->line = line;
            it->sub = sub;
            it->bind = bind;
            return it;
        }
        Item *prim = readPrimary();
        if (!prim) return nullptr;
        Item *result = prim;
        if (peek() == '.' && (prim->kind == Item::Token || prim->kind == Item::Keyword)) {
            ++pos_;
            Item *elem = readPrimary();
            if (!elem) return nullptr;
            if (peek() != '+') {
                error(line, "a separated list is written SEP.ITEM+");
                return nullptr;
            }
            ++pos_;
            Item *r = newItem(Item::Repeat);
            r->line = line;
            r->sub = elem;
            r->sep = prim;
            r->plus = true;
            result = r;
        } else if (peek() == '?' || peek() == '*' || peek() == '+') {
            char op = s_[pos_++];
            Item *r = newItem(op == '?' ? Item::Opt : Item::Repeat);
            r->line = line;
            r->sub = prim;
            r->plus = op == '+';
            result = r;
        }
        if (peek() == '?' || peek() == '*' || peek() == '+') {
            error(line, "stacked repetition marks; use a group");
            return nullptr;
        }
        result->bind = bind;
        return result;
    }
};

// ---- analysis ---------------------------------------------------------------------------

std::string normType(const std::string &t) {
    std::string r;
    for (char c : t)
        if (!std::isspace(static_cast<unsigned char>(c))) r += c;
    for (const auto &a : kSeqAliases) {
        std::string alias = std::string(a[0]) + "*";
        if (r == alias) return std::string("KvAstTypedSeq<") + a[1] + ">*";
    }
    // Other sequence aliases follow the same pattern: XSeq is the sequence of X.
    if (r.size() > 4 && r.compare(r.size() - 4, 4, "Seq*") == 0 && r != "KvAstIntSeq*" &&
        r.find_first_of("<>:") == std::string::npos)
        return "KvAstTypedSeq<" + r.substr(0, r.size() - 4) + ">*";
    return r;
}

std::string resolveName(const std::string &name) {
    std::string n = name;
    for (int guard = 0; guard < 64; ++guard) {
        auto it = gAliasTarget.find(n);
        if (it == gAliasTarget.end()) return n;
        n = it->second;
    }
    return n;
}

bool gStrict = false;
bool gCheck = false;
int gQuietUndefined = 0;
std::set<std::string> gUndefined;

std::string ruleType(const std::string &name) {
    auto it = gRuleByName.find(resolveName(name));
    return it == gRuleByName.end() ? kAnyType : it->second->type;
}

std::string itemType(const Item *it);

// The value type of an alternative, or "" when it has an action (unknown to the generator).
std::string altValueType(const Alt &alt) {
    if (alt.hasAction) return "";
    const Item *v = nullptr;
    int n = 0;
    for (const Item *it : alt.items) {
        if (it->kind == Item::Look || it->kind == Item::Cut) continue;
        v = it;
        ++n;
    }
    return n == 1 ? itemType(v) : "";
}

std::string groupType(const Item *g) {
    std::string common;
    bool any = false;
    for (const Alt &a : *g->alts) {
        std::string t = altValueType(a);
        if (t.empty()) continue;
        if (!any) {
            common = t;
            any = true;
        } else if (normType(common) != normType(t)) {
            return "void*";
        }
    }
    return any ? common : "void*";
}

std::string seqOf(const std::string &elemType) {
    std::string n = normType(elemType);
    if (n == kAnyType) return kAnyType;
    if (n.empty() || n.back() != '*') return "";
    return "KvAstTypedSeq<" + n.substr(0, n.size() - 1) + ">*";
}

std::string itemType(const Item *it) {
    switch (it->kind) {
        case Item::Token:
        case Item::Keyword:
        case Item::Soft:
        case Item::Force:
            return kTokenType;
        case Item::Rule:
            return ruleType(it->name);
        case Item::Group:
            return groupType(it);
        case Item::Opt:
            return itemType(it->sub);
        case Item::Repeat:
            return seqOf(itemType(it->sub));
        case Item::Cut:
        case Item::Look:
            return "";
    }
    return "";
}

bool typesCompatible(const std::string &want, const std::string &have) {
    std::string w = normType(want), h = normType(have);
    if (w == h || w == kAnyType || h == kAnyType) return true;
    // The error rules answer void* (always null after raising).
    if (h == "void*" && !w.empty() && w.back() == '*') return true;
    if (w == "void*" && !h.empty() && h.back() == '*') return true;
    return false;
}

void checkItems(const RuleDef &rule, const std::vector<Alt> &alts, const std::string &want,
                bool isGroup);

void checkItem(const RuleDef &rule, const Item *it) {
    switch (it->kind) {
        case Item::Rule: {
            std::string target = resolveName(it->name);
            if (!gRuleByName.count(target)) {
                if (!gUndefined.count(target) && !gStrict && !gCheck)
                    ++gQuietUndefined;
                else if (!gUndefined.count(target))
                    diag(it->file, it->line, gStrict,
                         "rule '" + target + "' is not defined" +
                             (gStrict ? "" : "; it always fails until it is"));
                gUndefined.insert(target);
            }
            break;
        }
        case Item::Group:
            checkItems(rule, *it->alts, groupType(it), true);
            break;
        case Item::Look:
            if (it->sub->kind == Item::Cut) diag(it->file, it->line, true, "lookahead of a commit");
            checkItem(rule, it->sub);
            break;
        case Item::Opt:
            if (it->sub->kind == Item::Look || it->sub->kind == Item::Cut)
                diag(it->file, it->line, true, "optional lookahead or commit");
            checkItem(rule, it->sub);
            break;
        case Item::Repeat:
            if (it->sub->kind == Item::Look || it->sub->kind == Item::Cut)
                diag(it->file, it->line, true, "repetition of a lookahead or commit");
            if (itemType(it).empty())
                diag(it->file, it->line, true,
                     "cannot repeat an item of type '" + itemType(it->sub) + "' (need a pointer type)");
            checkItem(rule, it->sub);
            if (it->sep) checkItem(rule, it->sep);
            break;
        default:
            break;
    }
}

void checkItems(const RuleDef &rule, const std::vector<Alt> &alts, const std::string &want,
                bool isGroup) {
    for (const Alt &a : alts) {
        std::set<std::string> names;
        int values = 0;
        const Item *value = nullptr;
        for (const Item *it : a.items) {
            checkItem(rule, it);
            if (it->kind != Item::Look && it->kind != Item::Cut) {
                ++values;
                value = it;
            }
            if (it->bind.empty()) continue;
            if (!names.insert(it->bind).second)
                diag(it->file, it->line, true, "name '" + it->bind + "' bound twice in one alternative");
            if (it->bind == "p" || it->bind[0] == '_' || isCxxKeyword(it->bind))
                diag(it->file, it->line, true, "'" + it->bind + "' cannot be used as a binding name");
        }
        if (!a.hasAction) {
            if (values != 1) {
                diag(a.file, a.line, true,
                     "an alternative without an action must have exactly one item (it has " +
                         std::to_string(values) + ")");
            } else if (!isGroup && !typesCompatible(want, itemType(value))) {
                diag(a.file, a.line, true,
                     "alternative value of type '" + itemType(value) + "' in rule '" + rule.name +
                         "' of type '" + rule.type + "'");
            }
        }
    }
}

// First items that can be reached without consuming a token: rules called at the start.
void firstCalls(const std::vector<Alt> &alts, std::set<std::string> &out);
bool nullableItem(const Item *it) {
    return it->kind == Item::Look || it->kind == Item::Cut || it->kind == Item::Opt ||
           (it->kind == Item::Repeat && !it->plus);
}
void firstCallsOfItem(const Item *it, std::set<std::string> &out) {
    switch (it->kind) {
        case Item::Rule:
            out.insert(resolveName(it->name));
            break;
        case Item::Group:
            firstCalls(*it->alts, out);
            break;
        case Item::Opt:
        case Item::Repeat:
        case Item::Look:
            firstCallsOfItem(it->sub, out);
            break;
        default:
            break;
    }
}
void firstCalls(const std::vector<Alt> &alts, std::set<std::string> &out) {
    for (const Alt &a : alts) {
        for (const Item *it : a.items) {
            firstCallsOfItem(it, out);
            if (!nullableItem(it)) break;
        }
    }
}

void analyse() {
    for (RuleDef *r : gRules) {
        auto [it, fresh] = gRuleByName.emplace(r->name, r);
        if (!fresh)
            diag(r->file, r->line, true,
                 "rule '" + r->name + "' is already defined at " + it->second->file + ":" +
                     std::to_string(it->second->line));
        if (r->name[0] == '_' || isCxxKeyword(r->name))
            diag(r->file, r->line, true, "'" + r->name + "' cannot be a rule name");
        std::string t = normType(r->type);
        if (t != kAnyType && (t.empty() || t.back() != '*'))
            diag(r->file, r->line, true, "rule '" + r->name + "' must have a pointer type (null is failure)");
    }
    for (const AliasDef &a : gAliases) {
        if (gRuleByName.count(a.name)) {
            diag(a.file, a.line, true, "alias '" + a.name + "' has the name of a rule");
            continue;
        }
        if (!gAliasTarget.emplace(a.name, a.target).second)
            diag(a.file, a.line, true, "alias '" + a.name + "' is already defined");
    }
    for (const AliasDef &a : gAliases) {
        std::string t = a.target;
        std::set<std::string> seen{a.name};
        while (gAliasTarget.count(t)) {
            if (!seen.insert(t).second) {
                diag(a.file, a.line, true, "alias '" + a.name + "' is circular");
                break;
            }
            t = gAliasTarget[t];
        }
        if (!gRuleByName.count(t) && !gUndefined.count(t)) {
            diag(a.file, a.line, gStrict, "alias '" + a.name + "' names the undefined rule '" + t + "'");
            gUndefined.insert(t);
        }
    }
    std::set<int> symbols;
    for (const StartDef &s : gStarts) {
        if (!symbols.insert(s.symbol).second)
            diag(s.file, s.line, true, "start symbol " + std::to_string(s.symbol) + " given twice");
        std::string t = resolveName(s.rule);
        if (!gRuleByName.count(t) && !gUndefined.count(t)) {
            diag(s.file, s.line, gStrict, "start rule '" + t + "' is not defined");
            gUndefined.insert(t);
        }
    }
    // Memo keys in name order, so that they do not depend on the order of the files.
    std::vector<RuleDef *> memo;
    for (RuleDef *r : gRules)
        if (r->memo) memo.push_back(r);
    std::sort(memo.begin(), memo.end(), [](RuleDef *a, RuleDef *b) { return a->name < b->name; });
    for (size_t i = 0; i < memo.size(); ++i) {
        memo[i]->key = kFirstMemoKey + static_cast<int>(i);
        if (memo[i]->key > kLastMemoKey)
            diag(memo[i]->file, memo[i]->line, true, "too many memoised rules for the key range");
    }
    for (RuleDef *r : gRules) checkItems(*r, r->alts, r->type, false);

    // Left recursion: a rule that can reach itself without consuming a token must be
    // marked leftrec (directly) or the cycle must pass through a leftrec rule.
    std::map<std::string, std::set<std::string>> first;
    for (RuleDef *r : gRules) firstCalls(r->alts, first[r->name]);
    for (RuleDef *r : gRules) {
        if (r->leftrec) {
            if (!first[r->name].count(r->name))
                diag(r->file, r->line, false,
                     "rule '" + r->name + "' is marked leftrec but does not begin with itself");
            continue;
        }
        // Search a path from r back to r avoiding leftrec rules.
        std::set<std::string> seen;
        std::vector<std::string> stack(first[r->name].begin(), first[r->name].end());
        bool cycle = false;
        while (!stack.empty() && !cycle) {
            std::string n = stack.back();
            stack.pop_back();
            if (n == r->name) {
                cycle = true;
                break;
            }
            auto rit = gRuleByName.find(n);
            if (rit == gRuleByName.end() || rit->second->leftrec || !seen.insert(n).second) continue;
            for (const std::string &m : first[n]) stack.push_back(m);
        }
        if (cycle)
            diag(r->file, r->line, true,
                 "rule '" + r->name + "' is left-recursive but not marked leftrec");
    }
}

// ---- code generation --------------------------------------------------------------------

class Writer {
  public:
    std::string out;
    int line = 1;
    void put(const std::string &s) {
        out += s;
        for (char c : s)
            if (c == '\n') ++line;
    }
    Writer &operator<<(const std::string &s) {
        put(s);
        return *this;
    }
    Writer &operator<<(const char *s) {
        put(s);
        return *this;
    }
    Writer &operator<<(int v) {
        put(std::to_string(v));
        return *this;
    }
};

std::string gOutName = "grammar_rules.cpp";

std::string cString(const std::string &s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    return r + "\"";
}

std::string commentLines(const std::string &text, const std::string &indent) {
    std::string r;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        std::string line = text.substr(i, j - i);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // A trailing backslash would splice the next line into the comment.
        while (!line.empty() && line.back() == '\\') line.pop_back();
        r += indent + "// " + line + "\n";
        i = j + 1;
    }
    return r;
}

bool mentions(const std::string &text, const char *word) {
    size_t n = std::strlen(word);
    for (size_t i = text.find(word); i != std::string::npos; i = text.find(word, i + 1)) {
        bool before = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_');
        bool after = i + n >= text.size() ||
                     !(std::isalnum(static_cast<unsigned char>(text[i + n])) || text[i + n] == '_');
        if (before && after) return true;
    }
    return false;
}

std::string ruleFn(const std::string &name) { return resolveName(name) + "_rule"; }

struct Helper {
    const Item *item;
    std::string owner;  // rule name, for the comment
};
std::vector<Helper> gHelpers;

// Names helper functions for groups and repetitions, depth first.
void nameHelpers(const std::string &rule, Item *it, int &counter);
void nameHelpersAlts(const std::string &rule, std::vector<Alt> &alts, int &counter) {
    for (Alt &a : alts)
        for (Item *it : a.items) nameHelpers(rule, it, counter);
}
void nameHelpers(const std::string &rule, Item *it, int &counter) {
    switch (it->kind) {
        case Item::Group:
            it->fn = rule + "_group" + std::to_string(++counter);
            nameHelpersAlts(rule, *it->alts, counter);
            gHelpers.push_back({it, rule});
            break;
        case Item::Repeat:
            it->fn = rule + (it->sep ? "_list" : it->plus ? "_loop1_" : "_loop0_");
            if (it->sep) it->fn += "_";
            it->fn += std::to_string(++counter);
            nameHelpers(rule, it->sub, counter);
            gHelpers.push_back({it, rule});
            break;
        case Item::Opt:
        case Item::Look:
        case Item::Force:
            nameHelpers(rule, it->sub, counter);
            break;
        default:
            break;
    }
}

std::string varType(const std::string &t) {
    return t.empty() ? "void*" : t;
}

// The C++ expression that tries the item once: true on a match (value in var).
std::string matchExpr(const Item *it, const std::string &var);

// Call form of an item (the value, null on failure), for items that are values.
std::string callExpr(const Item *it) {
    switch (it->kind) {
        case Item::Token:
            return "_KvParser_TakeToken(p, " + it->name + ")";
        case Item::Keyword:
            return "_KvParser_TakeToken(p, " + std::to_string(it->keyword) + " /* '" + it->name + "' */)";
        case Item::Soft:
            return "kvg_soft_keyword(p, " + cString(it->name) + ")";
        case Item::Force: {
            const Item *t = it->sub;
            std::string kind = t->kind == Item::Keyword ? std::to_string(t->keyword) : t->name;
            std::string text = t->kind == Item::Keyword ? t->name : t->name;
            if (t->kind == Item::Token) {
                for (const Operator &o : kOperators)
                    if (t->name == o.token) {
                        text = o.text;
                        break;
                    }
            }
            return "_KvParser_ForceToken(p, " + kind + ", " + cString(text) + ")";
        }
        case Item::Rule:
            return ruleFn(it->name) + "(p)";
        case Item::Group:
        case Item::Repeat:
            return it->fn + "(p)";
        default:
            return "nullptr";
    }
}

std::string lookExpr(const Item *it) {
    const Item *s = it->sub;
    std::string pos = it->positive ? "1" : "0";
    if (s->kind == Item::Token)
        return it->positive ? "_KvParser_PeekTokenType(1, p, " + s->name + ")"
                            : "(_KvParser_PeekTokenType(0, p, " + s->name + ") && !p->error_indicator)";
    if (s->kind == Item::Keyword)
        return it->positive
                   ? "_KvParser_PeekTokenType(1, p, " + std::to_string(s->keyword) + " /* '" + s->name + "' */)"
                   : "(_KvParser_PeekTokenType(0, p, " + std::to_string(s->keyword) + " /* '" + s->name + "' */) && !p->error_indicator)";
    if (s->kind == Item::Rule || s->kind == Item::Group || s->kind == Item::Repeat)
        return "kvg_lookahead(" + pos + ", p, " + (s->kind == Item::Rule ? ruleFn(s->name) : s->fn) + ")";
    // Soft keyword (and anything else): through a small lambda.
    return "kvg_lookahead(" + pos + ", p, [](KvPegParser *p) { return " + callExpr(s) + "; })";
}

std::string matchExpr(const Item *it, const std::string &var) {
    switch (it->kind) {
        case Item::Look:
            return lookExpr(it);
        case Item::Cut:
            return "(_cut = 1)";
        case Item::Opt:
            return "((" + var + " = " + callExpr(it->sub) + "), !p->error_indicator)";
        default:
            return "(" + var + " = " + callExpr(it) + ")";
    }
}

void emitAlts(Writer &w, const std::vector<Alt> &alts, const std::string &resType,
              const std::string &indent);

// Writes an action or value-return for one matched alternative.
void emitSuccess(Writer &w, const Alt &alt, const std::vector<std::string> &vars,
                 const std::string &indent, const std::string &resType) {
    std::string in = indent + "    ";
    bool extra = alt.hasAction && (mentions(alt.action, "EXTRA") || mentions(alt.action, "_end_lineno") ||
                                   mentions(alt.action, "_end_col_offset"));
    if (extra) {
        w << in << "KvParserToken *_end_tok = _KvParser_LastSolidToken(p);\n";
        w << in << "if (_end_tok == nullptr) {\n" << in << "    p->level--;\n" << in << "    return nullptr;\n" << in << "}\n";
        w << in << "[[maybe_unused]] int _end_lineno = _end_tok->end_lineno;\n";
        w << in << "[[maybe_unused]] int _end_col_offset = _end_tok->end_col_offset;\n";
    }
    if (alt.hasAction) {
        w << "#line " << alt.actionLine << " " << cString(alt.file) << "\n";
        std::string rt = normType(resType);
        if (rt == "void*" || rt.empty() || rt.back() != '*')
            w << in << "_res = " << alt.action << ";\n";
        else
            w << in << "_res = KvgResult<" << rt.substr(0, rt.size() - 1) << ">::of(" << alt.action << ");\n";
        w << "#line " << (w.line + 1) << " " << cString(gOutName) << "\n";
        // A value built while an exception is pending (an inner helper failed and the outer
        // constructor took its absence for an optional field) is a failure, not a result.
        w << in << "if (KvErr_Occurred()) {\n";
        w << in << "    p->error_indicator = 1;\n" << in << "    p->level--;\n" << in << "    return nullptr;\n";
        w << in << "}\n";
    } else {
        for (size_t i = 0; i < alt.items.size(); ++i) {
            const Item *it = alt.items[i];
            if (it->kind == Item::Look || it->kind == Item::Cut) continue;
            std::string rt = normType(resType);
            if (rt == "void*" || rt.empty() || rt.back() != '*' || normType(itemType(it)) == rt)
                w << in << "_res = " << vars[i] << ";\n";
            else
                w << in << "_res = KvgResult<" << rt.substr(0, rt.size() - 1) << ">::of(" << vars[i] << ");\n";
            break;
        }
    }
    w << in << "goto done;\n";
}

void emitAlts(Writer &w, const std::vector<Alt> &alts, const std::string &resType,
              const std::string &indent) {
    // First-item reuse: when several alternatives begin with a call of the same rule, the
    // first pass keeps that call's result and end position for the later ones (every
    // alternative starts at the same mark). The error pass calls the rule again.
    std::map<std::string, int> firstCount;
    for (const Alt &alt : alts)
        if (!alt.items.empty() && alt.items[0]->kind == Item::Rule && gRuleByName.count(resolveName(alt.items[0]->name)))
            ++firstCount[resolveName(alt.items[0]->name)];
    std::map<std::string, int> reuseIndex;
    for (const auto &[name, count] : firstCount) {
        if (count < 2) continue;
        int r = static_cast<int>(reuseIndex.size()) + 1;
        reuseIndex[name] = r;
        std::string t = varType(ruleType(name));
        w << indent << t << " _reuse" << r << "_val{};\n";
        w << indent << "int _reuse" << r << "_end = 0;\n";
        w << indent << "bool _reuse" << r << "_ok = false;\n";
    }
    for (const Alt &alt : alts) {
        std::string in = indent;
        w << commentLines("| " + alt.text, indent);
        if (alt.errorOnly) {
            w << indent << "if (p->call_invalid_rules) {\n";
            in += "    ";
        } else {
            w << indent << "{\n";
        }
        std::string in2 = in + (alt.errorOnly ? "" : "    ");
        if (alt.errorOnly) {
            w << in << "{\n";
            in2 = in + "    ";
        }
        w << in2 << "if (p->error_indicator) {\n" << in2 << "    p->level--;\n" << in2 << "    return nullptr;\n" << in2 << "}\n";
        bool hasCut = false;
        std::vector<std::string> vars(alt.items.size());
        for (size_t i = 0; i < alt.items.size(); ++i) {
            const Item *it = alt.items[i];
            if (it->kind == Item::Cut) {
                hasCut = true;
                continue;
            }
            if (it->kind == Item::Look) continue;
            vars[i] = it->bind.empty() ? "_item" + std::to_string(i + 1) : it->bind;
            std::string t = varType(itemType(it));
            w << in2 << "[[maybe_unused]] " << t << " " << vars[i] << "{};\n";
        }
        if (hasCut) w << in2 << "int _cut = 0;\n";
        w << in2 << "if (";
        if (alt.items.empty()) w << "1";
        for (size_t i = 0; i < alt.items.size(); ++i) {
            if (i) w << "\n" << in2 << "    && ";
            if (i == 0 && alt.items[0]->kind == Item::Rule && reuseIndex.count(resolveName(alt.items[0]->name))) {
                std::string r = "_reuse" + std::to_string(reuseIndex[resolveName(alt.items[0]->name)]);
                w << "(!p->call_invalid_rules && " << r << "_ok\n" << in2 << "        ? (" << vars[0] << " = " << r
                  << "_val, p->mark = " << r << "_end, true)\n" << in2 << "        : ((" << vars[0] << " = "
                  << callExpr(alt.items[0]) << ") ? (" << r << "_ok = true, " << r << "_val = " << vars[0]
                  << ", " << r << "_end = p->mark, true) : false))";
                continue;
            }
            w << matchExpr(alt.items[i], vars[i]);
        }
        w << ") {\n";
        emitSuccess(w, alt, vars, in2, resType);
        w << in2 << "}\n";
        w << in2 << "p->mark = _mark;\n";
        if (hasCut) {
            w << in2 << "if (_cut) {\n" << in2 << "    _res = nullptr;\n" << in2 << "    goto done;\n" << in2 << "}\n";
        }
        if (alt.errorOnly) w << in << "}\n";
        w << indent << "}\n";
    }
}

// The common head of every rule, group and repetition: depth guard and error test.
void emitEnter(Writer &w) {
    w << "    if (!kvg_enter(p)) return nullptr;\n";
    w << "    if (p->error_indicator) {\n        p->level--;\n        return nullptr;\n    }\n";
}

void emitStartPosition(Writer &w) {
    w << "    int _mark = p->mark;\n";
    w << "    if (p->mark == p->fill && _KvParser_ReadToken(p) < 0) {\n";
    w << "        p->error_indicator = 1;\n        p->level--;\n        return nullptr;\n    }\n";
    w << "    [[maybe_unused]] int _start_lineno = p->tokens[_mark]->lineno;\n";
    w << "    [[maybe_unused]] int _start_col_offset = p->tokens[_mark]->col_offset;\n";
}

std::string declType(const std::string &t) { return varType(t); }

void emitRuleBody(Writer &w, const RuleDef &r, const std::string &fnName) {
    std::string T = declType(r.type);
    w << "static " << T << " " << fnName << "(KvPegParser *p) {\n";
    emitEnter(w);
    w << "    " << T << " _res{};\n";
    emitStartPosition(w);
    emitAlts(w, r.alts, T, "    ");
    w << "    _res = nullptr;\n";
    w << "done:\n";
    w << "    p->level--;\n    return _res;\n}\n\n";
}

void emitRule(Writer &w, const RuleDef &r) {
    std::string T = declType(r.type);
    w << commentLines(r.text, "");
    if (r.memo) w << "// memo key " << r.key << "\n";
    if (!r.leftrec) {
        w << "static " << T << " " << r.name << "_rule(KvPegParser *p) {\n";
        emitEnter(w);
        if (r.quickAtom) {
            w << "    {\n        KvAstExpr *_atom = nullptr;\n";
            w << "        if (_KvParser_FastAtom(p, &_atom)) {\n            p->level--;\n";
            w << "            return _atom;\n        }\n    }\n";
        }
        w << "    " << T << " _res{};\n";
        if (r.memo) {
            w << "    {\n        void *_memo = nullptr;\n";
            w << "        int _found = _KvParser_MemoLookup(p, " << r.key << ", &_memo);\n";
            w << "        if (_found != 0) {\n            p->level--;\n";
            w << "            return _found > 0 ? static_cast<" << T << ">(_memo) : nullptr;\n        }\n    }\n";
        }
        emitStartPosition(w);
        emitAlts(w, r.alts, T, "    ");
        w << "    _res = nullptr;\n";
        w << "done:\n";
        if (r.memo) {
            w << "    if (_KvParser_MemoStore(p, _mark, " << r.key << ", _res) < 0) {\n";
            w << "        p->error_indicator = 1;\n";
            w << "        p->level--;\n        return nullptr;\n    }\n";
        }
        w << "    p->level--;\n    return _res;\n}\n\n";
        return;
    }
    // Left recursion: grow a seed stored in the memo until a step stops consuming more.
    w << "static " << T << " " << r.name << "_raw(KvPegParser *p);\n";
    w << "static " << T << " " << r.name << "_rule(KvPegParser *p) {\n";
    w << "    if (!kvg_enter(p)) return nullptr;\n";
    w << "    {\n        void *_memo = nullptr;\n";
    w << "        int _found = _KvParser_MemoLookup(p, " << r.key << ", &_memo);\n";
    w << "        if (_found != 0) {\n            p->level--;\n";
    w << "            return _found > 0 ? static_cast<" << T << ">(_memo) : nullptr;\n        }\n    }\n";
    w << "    int _mark = p->mark;\n";
    w << "    if (_KvParser_MemoStore(p, _mark, " << r.key << ", nullptr) < 0) {\n";
    w << "        p->error_indicator = 1;\n";
    w << "        p->level--;\n        return nullptr;\n    }\n";
    w << "    KvMemoEntry *_seed = p->tokens[_mark]->memo;\n";
    w << "    " << T << " _best = nullptr;\n";
    w << "    int _best_end = _mark;\n";
    w << "    for (;;) {\n";
    w << "        _seed->node = _best;\n";
    w << "        _seed->mark = p->mark;\n";
    w << "        p->mark = _mark;\n";
    w << "        " << T << " _step = " << r.name << "_raw(p);\n";
    w << "        if (p->error_indicator) {\n            p->level--;\n            return nullptr;\n        }\n";
    w << "        if (_step == nullptr || p->mark <= _best_end) break;\n";
    w << "        _best = _step;\n";
    w << "        _best_end = p->mark;\n";
    w << "    }\n";
    w << "    p->mark = _best_end;\n";
    w << "    p->level--;\n";
    w << "    return _best;\n}\n\n";
    emitRuleBody(w, r, r.name + "_raw");
}

void emitGroup(Writer &w, const Item *g, const std::string &owner) {
    std::string T = declType(groupType(g));
    w << "// group of " << owner << "\n";
    w << "static " << T << " " << g->fn << "(KvPegParser *p) {\n";
    emitEnter(w);
    w << "    " << T << " _res{};\n";
    emitStartPosition(w);
    emitAlts(w, *g->alts, T, "    ");
    w << "    _res = nullptr;\n";
    w << "done:\n";
    w << "    p->level--;\n    return _res;\n}\n\n";
}

void emitRepeat(Writer &w, const Item *r, const std::string &owner) {
    std::string T = declType(itemType(r));
    bool any = normType(T) == kAnyType;
    w << "// " << (r->sep ? "separated list" : r->plus ? "one or more" : "zero or more") << " of "
      << owner << "\n";
    w << "static " << T << " " << r->fn << "(KvPegParser *p) {\n";
    emitEnter(w);
    w << "    int _mark = p->mark;\n";
    w << "    KvgCollector _items;\n";
    w << "    for (;;) {\n";
    w << "        int _iter = p->mark;\n";
    if (r->sep) {
        w << "        if (_items.count > 0 && !" << callExpr(r->sep) << ") {\n";
        w << "            p->mark = _iter;\n            break;\n        }\n";
    }
    w << "        void *_elem = " << callExpr(r->sub) << ";\n";
    w << "        if (_elem == nullptr) {\n            p->mark = _iter;\n            break;\n        }\n";
    w << "        if (p->mark == _iter) break;  // an empty match would repeat forever\n";
    w << "        if (!_items.push(_elem)) {\n            p->error_indicator = 1;\n            break;\n        }\n";
    w << "        if (p->error_indicator && KvErr_Occurred()) break;\n";
    w << "    }\n";
    w << "    if (p->error_indicator" << (r->plus ? " || _items.count == 0" : "") << ") {\n";
    w << "        p->mark = _mark;\n        p->level--;\n        return nullptr;\n    }\n";
    w << "    KvAstSeq *_seq = _items.finish(p);\n";
    w << "    p->level--;\n";
    if (any)
        w << "    return KvgAny{_seq};\n";
    else
        w << "    return reinterpret_cast<" << T << ">(_seq);\n";
    w << "}\n\n";
}

const char *kPrelude = R"(
#include <cstddef>
#include <stdint.h>

#include "Kavrel.h"
#include "internal/arena.h"
#include "internal/ast.h"
#include "internal/parser.h"
#include "internal/tokenizer.h"

namespace {

// Value of a rule that the grammar does not define yet: it converts to any pointer type so
// that actions compile, and it is always null, so the rule always fails.
struct KvgAny {
    void *v = nullptr;
    KvgAny() = default;
    KvgAny(std::nullptr_t) {}
    explicit KvgAny(void *value) : v(value) {}
    template <class T>
    operator T *() const { return static_cast<T *>(v); }
    explicit operator bool() const { return v != nullptr; }
    bool operator==(std::nullptr_t) const { return v == nullptr; }
};

// An action's value converted to the rule's type: the raising helpers answer void* (always
// null), so void* is accepted; any other pointer type is refused at compile time, because
// returning an expression where a statement is expected is a grammar bug.
template <class T>
struct KvgResult {
    static T *of(T *v) { return v; }
    static T *of(void *v) { return static_cast<T *>(v); }
    static T *of(std::nullptr_t) { return nullptr; }
    static T *of(const KvgAny &v) { return v; }
    template <class U>
    static T *of(U *) = delete;
};

// The node position and arena arguments of the _KvAST_Make* constructors.
#define EXTRA _start_lineno, _start_col_offset, _end_lineno, _end_col_offset, p->arena

// Depth guard shared by rules, groups and repetitions; on failure the level is back.
inline bool kvg_enter(KvPegParser *p) {
    if (_KvParser_EnterRule(p) < 0) {
        _KvParser_LeaveRule(p);
        return false;
    }
    return true;
}

// A soft keyword matches a NAME with exactly its text; the token itself is the value.
inline KvParserToken *kvg_soft_keyword(KvPegParser *p, const char *word) {
    if (_KvParser_TakeSoftKeyword(p, word) == nullptr) return nullptr;
    return p->tokens[p->mark - 1];
}

template <class F>
inline int kvg_lookahead(int positive, KvPegParser *p, F fn) {
    int mark = p->mark;
    bool matched = static_cast<bool>(fn(p));
    p->mark = mark;
    // A sub-rule that failed by raising has not "not matched": the alternative must stop.
    if (p->error_indicator) return 0;
    return matched == (positive != 0);
}

// Temporary array of a repetition: starts empty, one slot at the first element, doubles.
struct KvgCollector {
    void **items = nullptr;
    Kv_ssize_t count = 0;
    Kv_ssize_t capacity = 0;
    KvgCollector() = default;
    KvgCollector(const KvgCollector &) = delete;
    KvgCollector &operator=(const KvgCollector &) = delete;
    ~KvgCollector() { KvMem_Free(items); }
    bool push(void *elem) {
        if (count == capacity) {
            Kv_ssize_t cap = capacity ? capacity * 2 : 1;
            if (cap > KV_SSIZE_T_MAX / static_cast<Kv_ssize_t>(sizeof(void *))) {
                KvErr_NoMemory();
                return false;
            }
            void *grown = KvMem_Realloc(items, static_cast<size_t>(cap) * sizeof(void *));
            if (grown == nullptr) {
                KvErr_NoMemory();
                return false;
            }
            items = static_cast<void **>(grown);
            capacity = cap;
        }
        items[count++] = elem;
        return true;
    }
    // The arena sequence of exactly the collected elements, or null with error_indicator.
    KvAstSeq *finish(KvPegParser *p) {
        KvAstSeq *seq = _KvArenaSeq_NewGeneric(count, p->arena);
        if (seq == nullptr) {
            p->error_indicator = 1;
            return nullptr;
        }
        for (Kv_ssize_t i = 0; i < count; ++i) seq->elements[i] = items[i];
        return seq;
    }
};

}  // namespace

)";

bool readFile(const std::string &path, std::string &out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
}

std::string generate() {
    Writer w;
    w << "// Generated by tools/gen_grammar.cpp from Parser/grammar/*.kvg. Do not edit.\n";
    w << "// clang-format off\n";
    w << kPrelude;
    for (const CodeDef &c : gCode) {
        w << "#line " << c.line << " " << cString(c.file) << "\n";
        w << c.text << "\n";
        w << "#line " << (w.line + 1) << " " << cString(gOutName) << "\n\n";
    }
    int counter = 0;
    for (RuleDef *r : gRules) {
        counter = 0;
        nameHelpersAlts(r->name, r->alts, counter);
    }
    w << "// ---- declarations ----\n";
    for (RuleDef *r : gRules)
        w << "[[maybe_unused]] static " << declType(r->type) << " " << r->name << "_rule(KvPegParser *p);\n";
    for (const Helper &h : gHelpers) {
        std::string t = h.item->kind == Item::Group ? groupType(h.item) : itemType(h.item);
        w << "[[maybe_unused]] static " << declType(t) << " " << h.item->fn << "(KvPegParser *p);\n";
    }
    w << "\n// ---- rules the grammar does not define yet: they always fail ----\n";
    for (const std::string &u : gUndefined)
        w << "[[maybe_unused]] static KvgAny " << u << "_rule(KvPegParser *) { return KvgAny{}; }\n";
    w << "\n// ---- aliases ----\n";
    for (const AliasDef &a : gAliases) {
        std::string t = declType(ruleType(a.target));
        w << "[[maybe_unused]] static inline " << t << " " << a.name << "_rule(KvPegParser *p) { return "
          << ruleFn(a.target) << "(p); }\n";
    }
    w << "\n// ---- rules ----\n";
    for (RuleDef *r : gRules) emitRule(w, *r);
    w << "// ---- groups and repetitions ----\n";
    for (const Helper &h : gHelpers) {
        if (h.item->kind == Item::Group)
            emitGroup(w, h.item, h.owner);
        else
            emitRepeat(w, h.item, h.owner);
    }
    w << "// ---- parse entry ----\n";
    w << "extern \"C\" KvAstMod *_KvParser_RunStartRule(KvPegParser *p) KV_NOEXCEPT {\n";
    w << "    p->keywords = _KvParser_KeywordLists;\n";
    w << "    p->n_keyword_lists = KV_KEYWORD_LIST_COUNT;\n";
    w << "    p->soft_keywords = _KvParser_SoftKeywords;\n";
    w << "    switch (p->start_rule) {\n";
    std::vector<StartDef> starts = gStarts;
    std::sort(starts.begin(), starts.end(), [](const StartDef &a, const StartDef &b) { return a.symbol < b.symbol; });
    for (const StartDef &s : starts)
        w << "        case " << s.symbol << ":\n            return " << ruleFn(s.rule) << "(p);\n";
    w << "        default:\n            return nullptr;\n    }\n}\n\n";
    return w.out;
}

}  // namespace

int main(int argc, char **argv) {
    bool check = false;
    std::string output;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--check") {
            check = true;
            gCheck = true;
        } else if (a == "--strict") {
            gStrict = true;
        } else if (a == "-o" && i + 1 < argc) {
            output = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "gen_grammar: unknown option %s\n", a.c_str());
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty() || (!check && output.empty())) {
        std::fprintf(stderr, "usage: gen_grammar [--check] [--strict] [-o OUTPUT] FILE.kvg...\n");
        return 2;
    }
    for (const std::string &f : files) {
        std::string text;
        if (!readFile(f, text)) {
            std::fprintf(stderr, "gen_grammar: cannot read %s\n", f.c_str());
            return 1;
        }
        Reader(f, text).run();
    }
    if (gErrors == 0) analyse();
    if (gErrors) {
        std::fprintf(stderr, "gen_grammar: %d error(s), %d warning(s)\n", gErrors, gWarnings);
        return 1;
    }
    if (check) {
        std::fprintf(stderr, "gen_grammar: %zu rule(s), %zu alias(es), %d warning(s), no errors\n",
                     gRules.size(), gAliases.size(), gWarnings);
        return 0;
    }
    if (gQuietUndefined)
        std::fprintf(stderr, "gen_grammar: %d rule(s) referenced but not defined yet (see --check)\n", gQuietUndefined);
    gOutName = output;
    std::string code = generate();
    FILE *f = std::fopen(output.c_str(), "wb");
    if (!f || std::fwrite(code.data(), 1, code.size(), f) != code.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "gen_grammar: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
