// tools/gen_clinic.cpp: writes the argument-parsing wrappers of native functions from a
// declaration of their parameters. Host program, run by the build:
//
//     gen_clinic DECLARATIONS.kvsig OUTPUT.h
//
// The output holds, per declaration, the documentation string, a method-table row macro
// (NAME_METHODDEF), the parser record, a forward declaration of the hand-written body
// (NAME_impl) and the wrapper that unpacks, checks and converts the arguments before calling
// the body. The including source defines the bodies after the #include.
// Any error in a declaration stops the build with FILE:LINE: message.
//
// Declaration format, one declaration per logical line (a line that starts with white space
// continues the one before it; '#' starts a comment line):
//
//     class SHORT QUALIFIED            the class later method/new/init lines belong to
//     function NAME(PARAMS) [OPTIONS]  a module function
//     method NAME(PARAMS) [OPTIONS]    an instance method of the current class
//     classmethod NAME(PARAMS) [OPTIONS]
//     new (PARAMS) [OPTIONS]           the current class's creation slot
//     init (PARAMS) [OPTIONS]          the current class's initialisation slot
//     function NAME = OTHER            a clone: OTHER's parameters and options under NAME
//
// PARAMS, separated by commas, each
//     name[|alias][ [removed X.Y]][: converter][ = doc-default [{C expression}]]
//     |alias     a hidden second name, accepted by name only; giving both names is an error
//     [removed X.Y]  passing the parameter (or the alias it follows) warns that it goes in X.Y
//     : %UNIT    a format unit instead of a converter (O, s, y, z, s#, y#, z#, s*, y*, z*,
//                w*, es(CODEC), et(CODEC), es#(CODEC), et#(CODEC)); when one parameter has
//                one, every parameter has one and the runtime's format-driven parsers unpack
//                the call. "#" hands the body a length too, "*" a buffer view and "e" a text
//                the wrapper frees after the body.
//     /          ends the positional-only parameters;  / [from X.Y]  ends the parameters
//                that will become positional-only in version X.Y (passing them by name warns)
//     *          starts the keyword-only parameters;   * [from X.Y]  starts the parameters
//                that will become keyword-only in X.Y (passing them by position warns)
//     *name      a star parameter (a tuple); *name: array  hands the body a pointer and count
//     **name     a double-star parameter (a dictionary)
//     [p, q]     an optional group of positional-only parameters
// OPTIONS: defining_class (methods), tuple (argument-tuple convention), vectorcall (new/init:
// also a type-call function), manual (only the documentation and the table row: the source
// writes the wrapper), unindented (a wrapped signature goes on at the start of its second line,
// not under the parenthesis), doc "TEXT" (text after the signature).
//
// Names in the output: a function NAME gives NAME (the wrapper), NAME_impl (the body),
// NAME__doc__, NAME_METHODDEF and, when it takes keywords, NAME_parser; a method of class
// SHORT gives SHORT_NAME and so on; the slots give SHORT_new / SHORT_init, and with vectorcall
// SHORT_new_vectorcall / SHORT_init_vectorcall. The calling convention follows from the
// parameters: none, one positional-only, positional-only only, keyword-capable, a double-star
// parameter or the tuple option.
//
// The common call (positional arguments within range, no keywords) is taken straight from the
// caller's array without touching the parser record or the slot buffer; the runtime fills the
// record once, on the first call that needs it.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSignatureWidth = 72;
constexpr int kNoteWidth = 70;

std::string gFile;
int gLine = 0;

[[noreturn]] void fail(const std::string &msg) {
    std::fprintf(stderr, "%s:%d: %s\n", gFile.c_str(), gLine, msg.c_str());
    std::exit(1);
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool isIdent(const std::string &s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

enum class PKind { PosOnly, PosKw, KwOnly };

struct Param {
    std::string name;
    std::string conv = "object";
    bool hasDefault = false;
    std::string docDefault;
    std::string cDefault;
    PKind kind = PKind::PosKw;
    int group = 0;                 // 1-based optional group, 0 for none
    std::string deprStar;          // version from which it becomes keyword-only
    std::string deprKwd;           // version from which it becomes positional-only
    std::string removed;           // version in which passing it stops being accepted
    std::string alias;             // a hidden second name, accepted by name only
    std::string aliasRemoved;      // version in which the alias goes
    std::string unit;              // format unit of a format-driven declaration ("" otherwise)
    std::string encoding;          // the codec of an "es"/"et" unit
};

enum class DKind { Function, Method, ClassMethod, New, Init };

struct Decl {
    int line = 0;
    DKind kind = DKind::Function;
    std::string name;              // the name the caller sees
    std::string cname;             // C identifier of the wrapper
    std::string clsShort, clsQual;
    bool definingClass = false, tupleForm = false, manual = false, vectorcall = false, unindented = false;
    std::vector<Param> params;     // every parameter but the star and double-star ones
    std::vector<std::string> order; // element order for the group signature ("p:i" / "g:n")
    bool hasStar = false, starArray = false, hasKwds = false;
    std::string starName, kwdsName;
    size_t starAfter = 0;          // number of params declared before the star parameter
    std::string docText;
    bool hasGroups = false;
    bool formatDriven = false;     // parsed by the runtime's format-driven parsers
};

// ---- converters --------------------------------------------------------------------------

struct Converter {
    const char *ctype;
};

const std::map<std::string, Converter> &converters() {
    static const std::map<std::string, Converter> table = {
        {"object", {"KvObject *"}},
        {"bytes", {"KvObject *"}},
        {"bytearray", {"KvObject *"}},
        {"str", {"KvObject *"}},
        {"bool", {"int"}},
        {"int_bool", {"int"}},
        {"char", {"char"}},
        {"unsigned_char", {"unsigned char"}},
        {"unsigned_char_bitwise", {"unsigned char"}},
        {"short", {"short"}},
        {"unsigned_short", {"unsigned short"}},
        {"unsigned_short_bitwise", {"unsigned short"}},
        {"int", {"int"}},
        {"unicode_char", {"int"}},
        {"unsigned_int", {"unsigned int"}},
        {"unsigned_int_bitwise", {"unsigned int"}},
        {"long", {"Kv_long"}},
        {"unsigned_long", {"uint32_t"}},
        {"unsigned_long_bitwise", {"uint32_t"}},
        {"long_long", {"long long"}},
        {"unsigned_long_long", {"unsigned long long"}},
        {"unsigned_long_long_bitwise", {"unsigned long long"}},
        {"ssize_t", {"Kv_ssize_t"}},
        {"ssize_t_nonneg", {"Kv_ssize_t"}},
        {"ssize_t_optional", {"Kv_ssize_t"}},
        {"ssize_t_optional_nonneg", {"Kv_ssize_t"}},
        {"slice_index", {"Kv_ssize_t"}},
        {"slice_index_notnone", {"Kv_ssize_t"}},
        {"size_t", {"size_t"}},
        {"float", {"float"}},
        {"double", {"double"}},
        {"complex", {"KvComplexValue"}},
        {"str_nonul", {"const char *"}},
    };
    return table;
}

/// Format units a format-driven declaration may give its parameters, with the C type of the
/// variable each one fills. "#" adds a length, "*" fills a buffer view the wrapper releases,
/// and the "e" units allocate a text the wrapper frees.
const std::map<std::string, const char *> &formatUnits() {
    static const std::map<std::string, const char *> table = {
        {"O", "KvObject *"},     {"s", "const char *"},  {"y", "const char *"},  {"z", "const char *"},
        {"s#", "const char *"},  {"y#", "const char *"}, {"z#", "const char *"}, {"es", "char *"},
        {"et", "char *"},        {"es#", "char *"},      {"et#", "char *"},      {"s*", "KvBufferView"},
        {"y*", "KvBufferView"},  {"z*", "KvBufferView"}, {"w*", "KvBufferView"},
    };
    return table;
}

bool unitHasLength(const std::string &u) { return !u.empty() && u.back() == '#'; }
bool unitIsView(const std::string &u) { return !u.empty() && u.back() == '*'; }
bool unitAllocates(const std::string &u) { return !u.empty() && u[0] == 'e'; }

std::string ctypeOf(const Param &p) {
    return p.unit.empty() ? converters().at(p.conv).ctype : formatUnits().at(p.unit);
}

bool isObjectConv(const std::string &conv) {
    return conv == "object" || conv == "bytes" || conv == "bytearray" || conv == "str";
}

/// The C value of a default written as a byte-string literal b'.' (one byte).
std::string byteLiteralValue(const std::string &lit) {
    if (lit.size() < 4 || lit[0] != 'b' || (lit[1] != '\'' && lit[1] != '"') || lit.back() != lit[1])
        fail("default " + lit + " is not a one-byte bytes literal");
    std::string body = lit.substr(2, lit.size() - 3);
    int value = -1;
    if (body.size() == 1 && body[0] != '\\') {
        value = static_cast<unsigned char>(body[0]);
    } else if (body.size() == 2 && body[0] == '\\') {
        switch (body[1]) {
        case 't': value = 9; break;
        case 'n': value = 10; break;
        case 'r': value = 13; break;
        case '\\': value = 92; break;
        case '\'': value = 39; break;
        case '"': value = 34; break;
        default: break;
        }
    } else if (body.size() == 4 && body[0] == '\\' && body[1] == 'x') {
        value = static_cast<int>(std::strtol(body.substr(2).c_str(), nullptr, 16));
    }
    if (value < 0) fail("default " + lit + " is not a one-byte bytes literal");
    return "'\\x" + [&] {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02x", value);
        return std::string(buf);
    }() + "'";
}

/// The C expression for a parameter's default when the declaration gives none.
std::string deriveDefault(const Param &p) {
    const std::string &d = p.docDefault;
    if (!p.unit.empty()) {
        // A text default of a text unit becomes the same text in C; an absent z text is null.
        if (p.unit == "O" && (d == "None" || d == "True" || d == "False")) return "Kv_" + d;
        bool textUnit = p.unit[0] == 's' || p.unit[0] == 'y' || p.unit[0] == 'z';
        if (textUnit && !unitIsView(p.unit) && d.size() >= 2 && (d[0] == '\'' || d[0] == '"') && d.back() == d[0] &&
            d.find_first_of("\\\"", 1) >= d.size() - 1)
            return "\"" + d.substr(1, d.size() - 2) + "\"";
        if (p.unit[0] == 'z' && d == "None") return "nullptr";
        fail("default " + d + " of '" + p.name + "' needs a C expression in {}");
    }
    if (isObjectConv(p.conv)) {
        if (d == "None") return "Kv_None";
        if (d == "True") return "Kv_True";
        if (d == "False") return "Kv_False";
        fail("default " + d + " of '" + p.name + "' needs a C expression in {}");
    }
    if (p.conv == "bool" || p.conv == "int_bool") {
        if (d == "True") return "1";
        if (d == "False") return "0";
    }
    if (p.conv == "char") return byteLiteralValue(d);
    if (p.conv == "unicode_char" && d.size() == 3 && d[0] == '\'' && d[2] == '\'')
        return std::to_string(static_cast<unsigned char>(d[1]));
    if (p.conv == "str_nonul") fail("default of '" + p.name + "' needs a C expression in {}");
    char *end = nullptr;
    std::strtod(d.c_str(), &end);
    if (!d.empty() && end && *end == '\0') return d;
    fail("default " + d + " of '" + p.name + "' needs a C expression in {}");
}

// ---- parsing -----------------------------------------------------------------------------

/// Splits at commas outside quotes, brackets and braces.
std::vector<std::string> splitTop(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            cur += c;
            if (c == '\\' && i + 1 < s.size()) {
                cur += s[++i];
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        if (c == '[' || c == '{' || c == '(') ++depth;
        if (c == ']' || c == '}' || c == ')') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (quote || depth != 0) fail("unbalanced quotes or brackets in the parameter list");
    if (!trim(cur).empty() || !out.empty()) out.push_back(trim(cur));
    return out;
}

/// "[from X.Y]" after a / or * marker: the version, or "" when the marker has none.
std::string markerVersion(const std::string &rest) {
    std::string r = trim(rest);
    if (r.empty()) return "";
    if (r.size() < 8 || r.substr(0, 6) != "[from " || r.back() != ']') fail("bad marker suffix '" + r + "'");
    std::string v = trim(r.substr(6, r.size() - 7));
    if (v.empty()) fail("marker without a version");
    return v;
}

Param parseParam(const std::string &item) {
    Param p;
    std::string s = item;
    size_t eq = std::string::npos;
    {
        char quote = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            if (quote) {
                if (s[i] == '\\') ++i;
                else if (s[i] == quote) quote = 0;
            } else if (s[i] == '\'' || s[i] == '"') {
                quote = s[i];
            } else if (s[i] == '=') {
                eq = i;
                break;
            }
        }
    }
    std::string head = trim(eq == std::string::npos ? s : s.substr(0, eq));
    if (eq != std::string::npos) {
        std::string def = trim(s.substr(eq + 1));
        p.hasDefault = true;
        size_t brace = def.rfind('{');
        if (brace != std::string::npos && def.back() == '}' && brace > 0) {
            p.cDefault = trim(def.substr(brace + 1, def.size() - brace - 2));
            def = trim(def.substr(0, brace));
        }
        if (def.empty()) fail("empty default in '" + item + "'");
        p.docDefault = def;
    }
    size_t colon = head.find(':');
    if (colon != std::string::npos) {
        p.conv = trim(head.substr(colon + 1));
        head = trim(head.substr(0, colon));
    }
    // "[removed X.Y]" after the name: passing the parameter, or its alias when it has one,
    // is deprecated and stops working in that version.
    std::string removedIn;
    size_t bracket = head.find('[');
    if (bracket != std::string::npos) {
        std::string r = trim(head.substr(bracket));
        head = trim(head.substr(0, bracket));
        if (r.size() < 10 || r.substr(0, 9) != "[removed " || r.back() != ']') fail("bad name suffix '" + r + "'");
        removedIn = trim(r.substr(9, r.size() - 10));
        if (removedIn.empty()) fail("marker without a version");
    }
    size_t bar = head.find('|');
    if (bar != std::string::npos) {
        p.alias = trim(head.substr(bar + 1));
        head = trim(head.substr(0, bar));
        if (!isIdent(p.alias)) fail("bad alias '" + p.alias + "'");
    }
    if (!isIdent(head)) fail("bad parameter name '" + head + "'");
    p.name = head;
    if (p.alias.empty()) p.removed = removedIn;
    else p.aliasRemoved = removedIn;
    if (p.alias == p.name && !p.alias.empty()) fail("alias '" + p.alias + "' is the parameter's own name");
    if (!p.conv.empty() && p.conv[0] == '%') {
        std::string u = trim(p.conv.substr(1));
        size_t paren = u.find('(');
        if (paren != std::string::npos) {
            if (u.back() != ')') fail("unclosed encoding of parameter '" + p.name + "'");
            p.encoding = trim(u.substr(paren + 1, u.size() - paren - 2));
            u = trim(u.substr(0, paren));
        }
        if (!formatUnits().count(u)) fail("unknown format unit '" + u + "' for parameter '" + p.name + "'");
        if (unitAllocates(u) && p.encoding.empty())
            fail("format unit '" + u + "' of parameter '" + p.name + "' needs an encoding: %" + u + "(CODEC)");
        if (!unitAllocates(u) && !p.encoding.empty()) fail("format unit '" + u + "' takes no encoding");
        if ((unitIsView(u) || unitAllocates(u)) && p.hasDefault)
            fail("parameter '" + p.name + "' of format unit '" + u + "' cannot have a default");
        p.unit = u;
    } else if (!converters().count(p.conv)) {
        fail("unknown converter '" + p.conv + "' for parameter '" + p.name + "'");
    }
    if (p.hasDefault && p.cDefault.empty()) p.cDefault = deriveDefault(p);
    return p;
}

void parseParams(Decl &d, const std::string &text) {
    std::vector<std::string> items = splitTop(text);
    bool seenSlash = false, seenStar = false, seenKwds = false;
    std::string starVersion;       // deprecation marker currently in force
    int groupCount = 0;
    std::vector<size_t> kwdPending; // params waiting for a "/ [from]" marker
    for (const std::string &raw : items) {
        std::string item = trim(raw);
        if (item.empty()) fail("empty parameter");
        if (seenKwds) fail("nothing may follow the double-star parameter");
        if (item[0] == '/') {
            std::string v = markerVersion(item.substr(1));
            if (v.empty()) {
                if (seenSlash || seenStar) fail("misplaced '/'");
                seenSlash = true;
                for (Param &p : d.params) p.kind = PKind::PosOnly;
                kwdPending.clear();
            } else {
                if (seenStar) fail("'/ [from]' after '*'");
                for (size_t i : kwdPending) d.params[i].deprKwd = v;
                kwdPending.clear();
            }
            continue;
        }
        if (item.rfind("**", 0) == 0) {
            std::string n = trim(item.substr(2));
            if (!isIdent(n)) fail("bad double-star parameter '" + item + "'");
            d.hasKwds = true;
            d.kwdsName = n;
            seenKwds = true;
            continue;
        }
        if (item[0] == '*') {
            std::string rest = trim(item.substr(1));
            if (rest.empty() || rest[0] == '[') {
                std::string v = markerVersion(rest);
                if (v.empty()) {
                    if (seenStar) fail("second '*'");
                    seenStar = true;
                    starVersion.clear();
                } else {
                    if (seenStar) fail("'* [from]' after '*'");
                    starVersion = v;
                }
                continue;
            }
            if (seenStar) fail("star parameter after '*'");
            size_t colon = rest.find(':');
            std::string n = trim(colon == std::string::npos ? rest : rest.substr(0, colon));
            if (colon != std::string::npos) {
                std::string kind = trim(rest.substr(colon + 1));
                if (kind == "array") d.starArray = true;
                else if (kind != "tuple") fail("unknown converter '" + kind + "' for star parameter '" + n + "'");
            }
            if (!isIdent(n)) fail("bad star parameter '" + item + "'");
            d.hasStar = true;
            d.starName = n;
            d.starAfter = d.params.size();
            seenStar = true;
            continue;
        }
        if (item[0] == '[') {
            if (item.back() != ']') fail("unclosed optional group");
            ++groupCount;
            d.hasGroups = true;
            d.order.push_back("g:" + std::to_string(groupCount));
            for (const std::string &gi : splitTop(item.substr(1, item.size() - 2))) {
                Param p = parseParam(gi);
                if (p.hasDefault) fail("a parameter in an optional group has no default");
                p.group = groupCount;
                p.kind = PKind::PosOnly;
                d.params.push_back(p);
            }
            continue;
        }
        Param p = parseParam(item);
        for (const Param &q : d.params)
            if (q.name == p.name) fail("parameter '" + p.name + "' declared twice");
        if (seenStar) p.kind = PKind::KwOnly;
        p.deprStar = seenStar ? "" : starVersion;
        d.order.push_back("p:" + std::to_string(d.params.size()));
        if (!seenStar) kwdPending.push_back(d.params.size());
        d.params.push_back(p);
    }
    if (!kwdPending.empty() && !d.params.empty()) {
        // Parameters after the last "/ [from]" marker keep their kind: nothing to do.
    }
    if (d.hasGroups) {
        for (Param &p : d.params) p.kind = PKind::PosOnly;
        if (d.hasStar || d.hasKwds) fail("optional groups do not mix with star parameters");
    }
    // Defaults: once a positional parameter has one, every later positional one needs one.
    bool sawDefault = false;
    for (const Param &p : d.params) {
        if (p.kind == PKind::KwOnly || p.group) continue;
        if (p.hasDefault) sawDefault = true;
        else if (sawDefault && !d.hasGroups) fail("parameter '" + p.name + "' without a default follows one with a default");
    }
    if (d.hasKwds)
        for (const Param &p : d.params)
            if (p.kind != PKind::PosOnly) fail("a double-star parameter goes only with positional-only parameters");
    std::set<std::string> names;
    for (const Param &p : d.params) names.insert(p.name);
    for (const Param &p : d.params) {
        if (!p.unit.empty()) d.formatDriven = true;
        if ((!p.removed.empty() || !p.alias.empty()) && !p.hasDefault)
            fail("parameter '" + p.name + "' needs a default to have an alias or be removed");
        if (p.alias.empty()) continue;
        if (p.kind == PKind::PosOnly) fail("positional-only parameter '" + p.name + "' cannot have an alias");
        if (!names.insert(p.alias).second) fail("alias '" + p.alias + "' names another parameter");
    }
    if (d.formatDriven) {
        if (d.hasStar || d.hasKwds || d.hasGroups) fail("a format-driven declaration takes no star parameters or groups");
        for (const Param &p : d.params) {
            if (p.unit.empty()) fail("parameter '" + p.name + "' needs a format unit like the others (%UNIT)");
            if (!p.alias.empty() || !p.removed.empty()) fail("a format-driven declaration takes no aliases or removals");
            if (p.kind == PKind::KwOnly && !p.hasDefault)
                fail("keyword-only parameter '" + p.name + "' of a format-driven declaration needs a default");
        }
    }
}

// ---- text helpers ------------------------------------------------------------------------

std::string cString(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n\"\n    \""; break;
        default: out += c;
        }
    }
    return out + "\"";
}

/// The signature line(s): greedy wrap at kSignatureWidth, continuation aligned under the
/// parenthesis, or at the line start for an `unindented` declaration.
std::string wrapSignature(const std::string &name, const std::vector<std::string> &parts, bool unindented) {
    std::string indent(unindented ? 0 : name.size() + 1, ' ');
    std::string out = name + "(";
    size_t lineStart = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string piece = parts[i] + (i + 1 < parts.size() ? "," : ")");
        bool first = out.size() - lineStart == name.size() + 1;
        size_t lineLen = out.size() - lineStart;
        if (!first && lineLen + 1 + piece.size() > static_cast<size_t>(kSignatureWidth)) {
            out += "\n";
            lineStart = out.size();
            out += indent + piece;
        } else {
            out += (first ? "" : " ") + piece;
        }
    }
    if (parts.empty()) out += ")";
    return out;
}

/// Fills a paragraph to kNoteWidth columns, breaking at spaces and after hyphens.
std::string fill(const std::string &text) {
    struct Chunk {
        std::string text;
        bool spaceBefore;
    };
    std::vector<Chunk> chunks;
    std::istringstream words(text);
    std::string w;
    while (words >> w) {
        bool first = true;
        size_t start = 0;
        for (size_t i = 1; i + 1 < w.size(); ++i) {
            if (w[i] == '-' && std::isalpha(static_cast<unsigned char>(w[i - 1])) &&
                std::isalpha(static_cast<unsigned char>(w[i + 1]))) {
                chunks.push_back({w.substr(start, i + 1 - start), first});
                first = false;
                start = i + 1;
            }
        }
        chunks.push_back({w.substr(start), first});
    }
    std::string out, line;
    for (const Chunk &c : chunks) {
        std::string add = (line.empty() || !c.spaceBefore ? "" : " ") + c.text;
        if (!line.empty() && line.size() + add.size() > static_cast<size_t>(kNoteWidth)) {
            out += line + "\n";
            line = c.text;
        } else {
            line += add;
        }
    }
    return out + line;
}

std::string quotedList(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += i + 1 == names.size() ? " and " : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// ---- the generated code ------------------------------------------------------------------

struct Shape {
    std::vector<size_t> pos, kwonly;   // indexes into params
    int minpos = 0, maxpos = 0, minkw = 0, nreq = 0;
    bool anyOptional = false;
};

Shape shapeOf(const Decl &d) {
    Shape s;
    for (size_t i = 0; i < d.params.size(); ++i) {
        const Param &p = d.params[i];
        if (p.kind == PKind::KwOnly) {
            s.kwonly.push_back(i);
            if (!p.hasDefault) ++s.minkw;
        } else {
            s.pos.push_back(i);
            if (!p.hasDefault) ++s.minpos;
        }
        if (p.hasDefault) s.anyOptional = true;
        else ++s.nreq;
    }
    s.maxpos = static_cast<int>(s.pos.size());
    return s;
}

bool hasKeywordParams(const Decl &d) {
    for (const Param &p : d.params)
        if (p.kind != PKind::PosOnly) return true;
    return false;
}

std::string selfName(const Decl &d) {
    if (d.kind == DKind::Function) return "$module";
    if (d.kind == DKind::ClassMethod) return "$type";
    return "$self";
}

std::string displayName(const Decl &d) {
    if (d.kind == DKind::New || d.kind == DKind::Init) return d.clsQual;
    if (!d.clsQual.empty() && (d.kind == DKind::Method || d.kind == DKind::ClassMethod)) return d.clsQual + "." + d.name;
    return d.name;
}

std::string parserName(const Decl &d) {
    return (d.kind == DKind::New || d.kind == DKind::Init) ? d.clsShort : d.name;
}

std::string starMessage(const Decl &d, int *first, int *last) {
    std::vector<size_t> depr;
    Shape s = shapeOf(d);
    for (size_t k = 0; k < s.pos.size(); ++k)
        if (!d.params[s.pos[k]].deprStar.empty()) depr.push_back(k);
    if (depr.empty()) return "";
    *first = static_cast<int>(depr.front());
    *last = static_cast<int>(depr.back()) + 1;
    std::string fn = displayName(d) + "()";
    std::string msg;
    if (*first == 0) msg = "Passing positional arguments to " + fn + " is deprecated.";
    else if (depr.size() == 1) msg = "Passing " + std::to_string(*first + 1) + " positional arguments to " + fn + " is deprecated.";
    else msg = "Passing more than " + std::to_string(*first) + " positional argument" + (*first == 1 ? "" : "s") +
               " to " + fn + " is deprecated.";
    for (size_t k = 0; k < depr.size();) {
        std::string v = d.params[s.pos[depr[k]]].deprStar;
        std::vector<std::string> names;
        while (k < depr.size() && d.params[s.pos[depr[k]]].deprStar == v) names.push_back(d.params[s.pos[depr[k++]]].name);
        if (names.size() == 1) msg += " Parameter " + quotedList(names) + " will become a keyword-only parameter in Kavrel " + v + ".";
        else msg += " Parameters " + quotedList(names) + " will become keyword-only parameters in Kavrel " + v + ".";
    }
    return msg;
}

std::string kwdMessage(const Decl &d, std::vector<size_t> *deprPositions) {
    std::vector<size_t> depr;
    for (size_t i = 0; i < d.params.size(); ++i)
        if (!d.params[i].deprKwd.empty()) depr.push_back(i);
    if (depr.empty()) return "";
    *deprPositions = depr;
    std::vector<std::string> all;
    for (size_t i : depr) all.push_back(d.params[i].name);
    std::string msg = std::string("Passing keyword argument") + (all.size() == 1 ? " " : "s ") + quotedList(all) +
                      " to " + displayName(d) + "() is deprecated.";
    for (size_t k = 0; k < depr.size();) {
        std::string v = d.params[depr[k]].deprKwd;
        std::vector<std::string> names;
        while (k < depr.size() && d.params[depr[k]].deprKwd == v) names.push_back(d.params[depr[k++]].name);
        msg += std::string(names.size() == 1 ? " Parameter " : " Parameters ") + quotedList(names) +
               " will become positional-only in Kavrel " + v + ".";
    }
    return msg;
}

std::string docString(const Decl &d) {
    if (d.kind == DKind::New || d.kind == DKind::Init) return "";
    std::vector<std::string> parts;
    auto shown = [](const Param &p) { return p.hasDefault ? p.name + "=" + p.docDefault : p.name; };
    if (d.hasGroups) {
        // name([a, b,] [c,] d): groups in brackets, no self, no "--" line.
        std::string out = d.name + "(";
        for (size_t i = 0; i < d.order.size(); ++i) {
            const std::string &e = d.order[i];
            bool prevGroup = i > 0 && d.order[i - 1][0] == 'g';
            if (i) out += prevGroup ? " " : ", ";
            if (e[0] == 'g') {
                int g = std::atoi(e.c_str() + 2);
                std::vector<std::string> names;
                for (const Param &p : d.params)
                    if (p.group == g) names.push_back(p.name);
                out += "[";
                for (size_t k = 0; k < names.size(); ++k) out += (k ? ", " : "") + names[k];
                out += (i + 1 < d.order.size() ? ",]" : "]");
            } else {
                out += shown(d.params[std::atoi(e.c_str() + 2)]);
            }
        }
        return out + ")";
    }
    parts.push_back(selfName(d));
    bool kwStarted = false;
    size_t i = 0;
    for (; i < d.params.size() && d.params[i].kind == PKind::PosOnly; ++i) parts.push_back(shown(d.params[i]));
    parts.push_back("/");
    for (; i <= d.params.size(); ++i) {
        if (d.hasStar && i == d.starAfter) {
            parts.push_back("*" + d.starName);
            kwStarted = true;
        }
        if (i == d.params.size()) break;
        if (d.params[i].kind == PKind::KwOnly && !kwStarted) {
            parts.push_back("*");
            kwStarted = true;
        }
        parts.push_back(shown(d.params[i]));
    }
    if (d.hasKwds) parts.push_back("**" + d.kwdsName);
    std::string doc = wrapSignature(d.name, parts, d.unindented) + "\n--\n\n";
    std::vector<size_t> kp;
    int a = 0, b = 0;
    std::string km = kwdMessage(d, &kp), sm = starMessage(d, &a, &b);
    if (!km.empty()) doc += fill("Note: " + km) + "\n";
    if (!km.empty() && !sm.empty()) doc += "\n\n";
    if (!sm.empty()) doc += fill("Note: " + sm) + "\n";
    doc += d.docText;
    return doc;
}

class Emitter {
public:
    Emitter(const Decl &d, std::ostringstream &o) : d_(d), o_(o), s_(shapeOf(d)) {}

    void run();

private:
    const Decl &d_;
    std::ostringstream &o_;
    size_t fnStart_ = 0;
    void exitLabel() {
        // Only a wrapper that can fail before its body needs the label.
        if (o_.str().find("goto exit", fnStart_) != std::string::npos) o_ << "exit:\n";
    }
    Shape s_;
    bool init_ = false;

    std::string fname() const { return cString(parserName(d_)); }
    std::string display(size_t i, bool onearg) const {
        if (onearg) return "argument";
        const Param &p = d_.params[i];
        if (p.kind == PKind::PosOnly) return "argument " + std::to_string(i + 1);
        return "argument '" + p.name + "'";
    }
    void convert(size_t i, const std::string &src, bool onearg, const std::string &ind);
    void implDecl(std::ostream &o) const;
    std::string implArgs() const;
    void declareLocals();
    void emitKeywordBody(const std::string &kwargsExpr, const std::string &kwnamesExpr, bool tupleConv);
    void emitPositionalBody(bool onearg);
    void emitGroups();
    void emitStarDepr();
    void emitKwdDepr(const std::string &hasKw, const std::string &slots);
    void emitStar(bool tupleConv);
    void emitCallAndExit();
    void warnRemoved(const Param &p, bool alias, const std::string &ind);
    std::string formatString() const;
    std::string formatOutputs() const;
    void emitFormatBody(bool tupleConv, bool kw);
    void emitVectorcall();
};

void Emitter::convert(size_t i, const std::string &src, bool onearg, const std::string &ind) {
    const Param &p = d_.params[i];
    std::string v = "v_" + p.name;
    std::string fn = parserName(d_);
    std::string dn = display(i, onearg);
    const std::string &c = p.conv;
    auto bad = [&](const std::string &expected) {
        o_ << ind << "if (!" << expected << ") {\n";
    };
    auto badArg = [&](const std::string &check, const std::string &expected) {
        bad(check + "(" + src + ")");
        o_ << ind << "    _KvArg_BadArgument(" << cString(fn) << ", " << cString(dn) << ", " << cString(expected)
           << ", " << src << ");\n"
           << ind << "    goto exit;\n" << ind << "}\n";
    };
    if (c == "object") {
        o_ << ind << v << " = " << src << ";\n";
    } else if (c == "bytes" || c == "bytearray" || c == "str") {
        badArg(c == "bytes" ? "KvBytes_Check" : c == "bytearray" ? "KvByteArray_Check" : "KvUnicode_Check", c);
        o_ << ind << v << " = " << src << ";\n";
    } else if (c == "bool") {
        o_ << ind << v << " = KvObject_IsTrue(" << src << ");\n" << ind << "if (" << v << " < 0) goto exit;\n";
    } else if (c == "int_bool") {
        o_ << ind << "{\n" << ind << "    int t = KvLong_AsInt(" << src << ");\n"
           << ind << "    if (t == -1 && KvErr_Occurred()) goto exit;\n" << ind << "    " << v << " = t != 0;\n"
           << ind << "}\n";
    } else if (c == "char") {
        std::string head = fn + "(): " + dn + " must be a byte string of length 1, not a ";
        o_ << ind << "if (KvBytes_Check(" << src << ") && KvBytes_GET_SIZE(" << src << ") == 1) {\n"
           << ind << "    " << v << " = KvBytes_AS_STRING(" << src << ")[0];\n"
           << ind << "} else if (KvByteArray_Check(" << src << ") && KvByteArray_GET_SIZE(" << src << ") == 1) {\n"
           << ind << "    " << v << " = KvByteArray_AS_STRING(" << src << ")[0];\n"
           << ind << "} else if (KvBytes_Check(" << src << ")) {\n"
           << ind << "    KvErr_Format(KvExc_TypeError, " << cString(head + "bytes object of length %zd") << ", KvBytes_GET_SIZE("
           << src << "));\n" << ind << "    goto exit;\n"
           << ind << "} else if (KvByteArray_Check(" << src << ")) {\n"
           << ind << "    KvErr_Format(KvExc_TypeError, " << cString(head + "bytearray object of length %zd")
           << ", KvByteArray_GET_SIZE(" << src << "));\n" << ind << "    goto exit;\n"
           << ind << "} else {\n"
           << ind << "    _KvArg_BadArgument(" << cString(fn) << ", " << cString(dn) << ", \"a byte string of length 1\", "
           << src << ");\n" << ind << "    goto exit;\n" << ind << "}\n";
    } else if (c == "unsigned_char" || c == "short") {
        bool uc = c == "unsigned_char";
        std::string lo = uc ? "0" : "-32768", hi = uc ? "255" : "32767";
        std::string what = uc ? "unsigned byte integer" : "signed short integer";
        o_ << ind << "{\n" << ind << "    Kv_long t = KvLong_AsLong(" << src << ");\n"
           << ind << "    if (t == -1 && KvErr_Occurred()) goto exit;\n"
           << ind << "    if (t < " << lo << ") {\n"
           << ind << "        KvErr_SetString(KvExc_OverflowError, \"" << what << " is less than minimum\");\n"
           << ind << "        goto exit;\n" << ind << "    }\n"
           << ind << "    if (t > " << hi << ") {\n"
           << ind << "        KvErr_SetString(KvExc_OverflowError, \"" << what << " is greater than maximum\");\n"
           << ind << "        goto exit;\n" << ind << "    }\n"
           << ind << "    " << v << " = static_cast<" << converters().at(c).ctype << ">(t);\n" << ind << "}\n";
    } else if (c.size() > 8 && c.substr(c.size() - 8) == "_bitwise") {
        bool index = c == "unsigned_long_bitwise" || c == "unsigned_long_long_bitwise";
        if (index) badArg("KvIndex_Check", "int");
        // Native order, unsigned target, objects with an index method accepted: a value that
        // does not fit keeps its low bytes, with a warning.
        o_ << ind << "{\n" << ind << "    Kv_ssize_t n = KvLong_AsNativeBytes(" << src << ", &" << v << ", sizeof " << v
           << ", 0x17);\n"
           << ind << "    if (n < 0) goto exit;\n"
           << ind << "    if (static_cast<size_t>(n) > sizeof " << v << " &&\n"
           << ind << "        KvErr_WarnEx(KvExc_DeprecationWarning, \"integer value out of range\", 1) < 0)\n"
           << ind << "        goto exit;\n" << ind << "}\n";
    } else if (c == "int" || c == "long" || c == "long_long") {
        std::string f = c == "int" ? "KvLong_AsInt" : c == "long" ? "KvLong_AsLong" : "KvLong_AsLongLong";
        o_ << ind << v << " = " << f << "(" << src << ");\n"
           << ind << "if (" << v << " == -1 && KvErr_Occurred()) goto exit;\n";
    } else if (c == "unicode_char") {
        badArg("KvUnicode_Check", "a unicode character");
        o_ << ind << "if (KvUnicode_GET_LENGTH(" << src << ") != 1) {\n"
           << ind << "    KvErr_Format(KvExc_TypeError, "
           << cString(fn + "(): " + dn + " must be a unicode character, not a string of length %zd")
           << ", KvUnicode_GET_LENGTH(" << src << "));\n" << ind << "    goto exit;\n" << ind << "}\n"
           << ind << v << " = static_cast<int>(KvUnicode_READ_CHAR(" << src << ", 0));\n";
    } else if (c == "unsigned_short" || c == "unsigned_int" || c == "unsigned_long" || c == "unsigned_long_long" ||
               c == "size_t") {
        std::string f = c == "unsigned_short" ? "_KvLong_UnsignedShort_Converter"
                        : c == "unsigned_int" ? "_KvLong_UnsignedInt_Converter"
                        : c == "unsigned_long" ? "_KvLong_UnsignedLong_Converter"
                        : c == "unsigned_long_long" ? "_KvLong_UnsignedLongLong_Converter"
                                                    : "_KvLong_Size_t_Converter";
        o_ << ind << "if (!" << f << "(" << src << ", &" << v << ")) goto exit;\n";
    } else if (c == "ssize_t" || c == "ssize_t_nonneg") {
        o_ << ind << "{\n" << ind << "    KvObject *iobj = _KvNumber_Index(" << src << ");\n"
           << ind << "    if (!iobj) goto exit;\n" << ind << "    " << v << " = KvLong_AsSsize_t(iobj);\n"
           << ind << "    Kv_DECREF(iobj);\n" << ind << "    if (" << v << " == -1 && KvErr_Occurred()) goto exit;\n"
           << ind << "}\n";
        if (c == "ssize_t_nonneg")
            o_ << ind << "if (" << v << " < 0) {\n" << ind << "    KvErr_SetString(KvExc_ValueError, \"" << p.name
               << " cannot be negative\");\n" << ind << "    goto exit;\n" << ind << "}\n";
    } else if (c == "ssize_t_optional" || c == "ssize_t_optional_nonneg") {
        o_ << ind << "if (!" << (c == "ssize_t_optional" ? "_Kv_convert_optional_to_ssize_t" : "_Kv_convert_optional_to_non_negative_ssize_t")
           << "(" << src << ", &" << v << ")) goto exit;\n";
    } else if (c == "slice_index" || c == "slice_index_notnone") {
        o_ << ind << "if (!" << (c == "slice_index" ? "_KvEval_SliceIndex" : "_KvEval_SliceIndexNotNone") << "(" << src
           << ", &" << v << ")) goto exit;\n";
    } else if (c == "float" || c == "double") {
        o_ << ind << "if (KvFloat_CheckExact(" << src << ")) {\n"
           << ind << "    " << v << " = static_cast<" << c << ">(KvFloat_AS_DOUBLE(" << src << "));\n"
           << ind << "} else {\n" << ind << "    double t = KvFloat_AsDouble(" << src << ");\n"
           << ind << "    if (t == -1.0 && KvErr_Occurred()) goto exit;\n"
           << ind << "    " << v << " = static_cast<" << c << ">(t);\n" << ind << "}\n";
    } else if (c == "complex") {
        o_ << ind << v << " = KvComplex_AsCComplex(" << src << ");\n" << ind << "if (KvErr_Occurred()) goto exit;\n";
    } else if (c == "str_nonul") {
        badArg("KvUnicode_Check", "str");
        o_ << ind << v << " = _KvUnicode_AsUTF8NoNUL(" << src << ");\n" << ind << "if (!" << v << ") goto exit;\n";
    }
}

std::string Emitter::implArgs() const {
    std::string a;
    if (d_.kind == DKind::New) a = "type";
    else a = "self";
    if (d_.definingClass) a += ", cls";
    size_t star = 0;
    int group = 0;
    for (size_t i = 0; i <= d_.params.size(); ++i) {
        if (d_.hasStar && i == d_.starAfter) {
            if (d_.starArray) a += ", v_" + d_.starName + ", v_" + d_.starName + "_length";
            else a += ", v_" + d_.starName;
            ++star;
        }
        if (i == d_.params.size()) break;
        if (d_.params[i].group && d_.params[i].group != group) {
            group = d_.params[i].group;
            a += ", group_" + std::to_string(group);
        }
        const Param &p = d_.params[i];
        a += (unitIsView(p.unit) ? ", &v_" : ", v_") + p.name;
        if (unitHasLength(p.unit)) a += ", v_" + p.name + "_length";
    }
    if (d_.hasKwds) a += ", v_" + d_.kwdsName;
    return a;
}

void Emitter::implDecl(std::ostream &o) const {
    o << "static " << (d_.kind == DKind::Init ? "int " : "KvObject *") << d_.cname << "_impl(";
    if (d_.kind == DKind::New) o << "KvTypeObject *type";
    else if (d_.kind == DKind::ClassMethod) o << "KvTypeObject *self";
    else o << "KvObject *self";
    if (d_.definingClass) o << ", KvTypeObject *cls";
    int group = 0;
    for (size_t i = 0; i <= d_.params.size(); ++i) {
        if (d_.hasStar && i == d_.starAfter) {
            if (d_.starArray) o << ", KvObject *const *" << d_.starName << ", Kv_ssize_t " << d_.starName << "_length";
            else o << ", KvObject *" << d_.starName;
        }
        if (i == d_.params.size()) break;
        const Param &p = d_.params[i];
        if (p.group && p.group != group) {
            group = p.group;
            o << ", int group_" << group;
        }
        std::string t = ctypeOf(p) + (unitIsView(p.unit) ? " *" : "");
        o << ", " << t << (t.back() == '*' ? "" : " ") << p.name;
        if (unitHasLength(p.unit)) o << ", Kv_ssize_t " << p.name << "_length";
    }
    if (d_.hasKwds) o << ", KvObject *" << d_.kwdsName;
    o << ")";
}

void Emitter::declareLocals() {
    int group = 0;
    for (const Param &p : d_.params) {
        if (p.group && p.group != group) {
            group = p.group;
            o_ << "    int group_" << group << " = 0;\n";
        }
        std::string t = ctypeOf(p);
        o_ << "    " << t << (t.back() == '*' ? "" : " ") << "v_" << p.name;
        if (p.hasDefault) o_ << " = " << p.cDefault;
        else if (unitIsView(p.unit)) o_ << " = {}";
        else if (!p.unit.empty()) o_ << " = nullptr";
        else if (isObjectConv(p.conv) || p.conv == "str_nonul") o_ << " = nullptr";
        else if (p.conv == "complex") o_ << " = {0.0, 0.0}";
        else o_ << " = 0";
        o_ << ";\n";
        if (unitHasLength(p.unit)) {
            // An omitted text keeps its default, whose length is that of the C literal.
            bool literal = p.hasDefault && p.cDefault.size() >= 2 && p.cDefault[0] == '"';
            o_ << "    Kv_ssize_t v_" << p.name << "_length = "
               << (literal ? "static_cast<Kv_ssize_t>(sizeof(" + p.cDefault + ") - 1)" : std::string("0")) << ";\n";
        }
    }
    if (d_.hasStar) {
        if (d_.starArray) o_ << "    KvObject *const *v_" << d_.starName << " = nullptr;\n    Kv_ssize_t v_" << d_.starName << "_length = 0;\n";
        else o_ << "    KvObject *v_" << d_.starName << " = nullptr;\n";
    }
    if (d_.hasKwds) o_ << "    KvObject *v_" << d_.kwdsName << " = nullptr;\n";
}

void Emitter::emitStarDepr() {
    int first = 0, last = 0;
    std::string msg = starMessage(d_, &first, &last);
    if (msg.empty()) return;
    o_ << "    if (nargs > " << first << " && nargs <= " << last << ") {\n"
       << "        if (KvErr_WarnEx(KvExc_DeprecationWarning,\n            " << cString(msg) << ", 1) < 0)\n"
       << "            goto exit;\n    }\n";
}

void Emitter::emitKwdDepr(const std::string &hasKw, const std::string &slots) {
    std::vector<size_t> depr;
    std::string msg = kwdMessage(d_, &depr);
    if (msg.empty()) return;
    std::string cond;
    for (size_t i : depr) {
        if (!cond.empty()) cond += " || ";
        if (d_.params[i].hasDefault) cond += "(nargs < " + std::to_string(i + 1) + " && " + slots + "[" + std::to_string(i) + "])";
        else cond += "nargs < " + std::to_string(i + 1);
    }
    o_ << "    if (" << hasKw << " && (" << cond << ")) {\n"
       << "        if (KvErr_WarnEx(KvExc_DeprecationWarning,\n            " << cString(msg) << ", 1) < 0)\n"
       << "            goto exit;\n    }\n";
}

void Emitter::warnRemoved(const Param &p, bool alias, const std::string &ind) {
    const std::string &v = alias ? p.aliasRemoved : p.removed;
    if (v.empty()) return;
    std::string msg = "Passing the argument '" + (alias ? p.alias : p.name) + "' to " + displayName(d_) +
                      "() is deprecated." + (alias ? " Use '" + p.name + "' instead." : "") +
                      " It will be removed in Kavrel " + v + ".";
    o_ << ind << "if (KvErr_WarnEx(KvExc_DeprecationWarning,\n" << ind << "        " << cString(msg) << ", 1) < 0)\n"
       << ind << "    goto exit;\n";
}

/// The format the runtime's format-driven parsers read: one unit per parameter, "|" before
/// the first optional one, "$" before the keyword-only ones, then ":" and the name.
std::string Emitter::formatString() const {
    std::string f;
    bool optional = false, kwonly = false;
    for (const Param &p : d_.params) {
        if (p.kind == PKind::KwOnly && !kwonly) {
            f += optional ? "$" : "|$";
            optional = kwonly = true;
        }
        if (p.hasDefault && !optional) {
            f += "|";
            optional = true;
        }
        f += p.unit;
    }
    return f + ":" + parserName(d_);
}

/// The outputs of a format-driven parse: each unit's variable, after its codec for the "e"
/// units and followed by its length for the "#" units.
std::string Emitter::formatOutputs() const {
    std::string a;
    for (const Param &p : d_.params) {
        if (!p.encoding.empty()) a += ", " + cString(p.encoding);
        a += ", &v_" + p.name;
        if (unitHasLength(p.unit)) a += ", &v_" + p.name + "_length";
    }
    return a;
}

void Emitter::emitFormatBody(bool tupleConv, bool kw) {
    emitStarDepr();
    std::string hasKw;
    if (tupleConv) {
        o_ << "    if (!_KvArg_ParseTupleAndKeywordsFast(argtuple, kwargs, &" << d_.cname << "_parser" << formatOutputs()
           << ")) goto exit;\n";
        hasKw = "(kwargs && KvDict_GET_SIZE(kwargs))";
    } else if (kw) {
        o_ << "    if (!_KvArg_ParseStackAndKeywords(args, nargs, kwnames, &" << d_.cname << "_parser" << formatOutputs()
           << ")) goto exit;\n";
        hasKw = "(kwnames && KvTuple_GET_SIZE(kwnames))";
    } else {
        o_ << "    if (!KvArg_ParseArray(args, nargs, " << cString(formatString()) << formatOutputs() << ")) goto exit;\n";
        return;
    }
    // Without argument slots, an optional parameter to be made positional-only counts as
    // passed by name when its name is among the keywords.
    std::vector<size_t> depr;
    std::string msg = kwdMessage(d_, &depr);
    if (msg.empty()) return;
    o_ << "    if " << hasKw << " {\n        int warn = 0;\n";
    for (size_t i : depr) {
        const Param &p = d_.params[i];
        if (!p.hasDefault) {
            o_ << "        if (!warn && nargs < " << i + 1 << ") warn = 1;\n";
        } else {
            o_ << "        if (!warn && nargs < " << i + 1 << ") {\n            warn = kvClinicKeywordGiven("
               << (tupleConv ? "kwargs, 1, " : "kwnames, 0, ") << cString(p.name) << ");\n"
               << "            if (warn < 0) goto exit;\n        }\n";
        }
    }
    o_ << "        if (warn && KvErr_WarnEx(KvExc_DeprecationWarning,\n            " << cString(msg) << ", 1) < 0)\n"
       << "            goto exit;\n    }\n";
}

void Emitter::emitStar(bool tupleConv) {
    if (!d_.hasStar) return;
    std::string v = "v_" + d_.starName;
    int mp = s_.maxpos;
    if (d_.starArray) {
        o_ << "    if (nargs > " << mp << ") {\n        " << v << " = args + " << mp << ";\n        " << v
           << "_length = nargs - " << mp << ";\n    } else {\n        " << v << " = args;\n        " << v
           << "_length = 0;\n    }\n";
        return;
    }
    if (tupleConv) {
        if (mp == 0) o_ << "    " << v << " = Kv_NewRef(argtuple);\n";
        else o_ << "    " << v << " = KvTuple_GetSlice(argtuple, " << mp << ", KV_SSIZE_T_MAX);\n    if (!" << v << ") goto exit;\n";
        return;
    }
    if (mp == 0) {
        o_ << "    " << v << " = KvTuple_FromArray(args, nargs);\n";
    } else {
        o_ << "    if (nargs > " << mp << ") " << v << " = KvTuple_FromArray(args + " << mp << ", nargs - " << mp << ");\n"
           << "    else " << v << " = KvTuple_New(0);\n";
    }
    o_ << "    if (!" << v << ") goto exit;\n";
}

void Emitter::emitCallAndExit() {
    o_ << "    assert(!KvErr_Occurred());\n";
    o_ << "    return_value = " << d_.cname << "_impl(" << implArgs() << ");\n";
    exitLabel();
    if (d_.hasStar && !d_.starArray) o_ << "    Kv_XDECREF(v_" << d_.starName << ");\n";
    if (d_.hasKwds) o_ << "    Kv_XDECREF(v_" << d_.kwdsName << ");\n";
    for (const Param &p : d_.params) {
        if (unitAllocates(p.unit)) o_ << "    KvMem_Free(v_" << p.name << ");\n";
        if (unitIsView(p.unit)) o_ << "    if (v_" << p.name << ".obj) KvBuffer_Release(&v_" << p.name << ");\n";
    }
    if (init_) o_ << "    assert(return_value == 0 || KvErr_Occurred());\n";
    else o_ << "    assert(return_value || KvErr_Occurred());\n";
    o_ << "    return return_value;\n}\n\n";
}

void Emitter::emitKeywordBody(const std::string &kwargsExpr, const std::string &kwnamesExpr, bool tupleConv) {
    size_t nbuf = d_.params.size();
    for (const Param &p : d_.params) nbuf += !p.alias.empty();
    o_ << "    KvObject *argsbuf[" << (nbuf ? nbuf : 1) << "];\n    KvObject *const *fastargs;\n";
    std::string nkw = kwnamesExpr == "nullptr" ? "(" + kwargsExpr + " ? KvDict_GET_SIZE(" + kwargsExpr + ") : 0)"
                                               : "(" + kwnamesExpr + " ? KvTuple_GET_SIZE(" + kwnamesExpr + ") : 0)";
    if (s_.anyOptional) {
        std::string np = d_.hasStar ? "(nargs < " + std::to_string(s_.maxpos) + " ? nargs : " + std::to_string(s_.maxpos) + ")" : "nargs";
        o_ << "    Kv_ssize_t noptargs;\n    noptargs = " << np << " + " << nkw << " - " << s_.nreq << ";\n";
    }
    emitStarDepr();
    std::string hasKw = kwnamesExpr == "nullptr" ? kwargsExpr : kwnamesExpr;
    if (s_.minkw == 0) {
        o_ << "    if (" << hasKw << " == nullptr && " << s_.minpos << " <= nargs";
        if (!d_.hasStar) o_ << " && nargs <= " << s_.maxpos;
        o_ << " && args) {\n        fastargs = args;\n    } else {\n";
    }
    // The unpacker stops filling the buffer after the last keyword it finds; an alias slot
    // is read whenever its parameter is, so it starts out absent.
    for (size_t i = 0, k = d_.params.size(); i < d_.params.size(); ++i)
        if (!d_.params[i].alias.empty())
            o_ << (s_.minkw == 0 ? "        " : "    ") << "argsbuf[" << k++ << "] = nullptr;\n";
    o_ << (s_.minkw == 0 ? "    " : "") << "    fastargs = _KvArg_UnpackKeywords(args, nargs, " << kwargsExpr << ", " << kwnamesExpr << ", &" << d_.cname
       << "_parser,\n" << (s_.minkw == 0 ? "    " : "") << "                                     " << s_.minpos << ", "
       << s_.maxpos << ", " << s_.minkw << ", " << (d_.hasStar ? 1 : 0) << ", argsbuf);\n";
    o_ << (s_.minkw == 0 ? "        " : "    ") << "if (!fastargs) goto exit;\n";
    if (s_.minkw == 0) o_ << "    }\n";
    std::string withKw = kwnamesExpr == "nullptr" ? "(" + kwargsExpr + " && KvDict_GET_SIZE(" + kwargsExpr + "))"
                                                  : "(" + kwnamesExpr + " && KvTuple_GET_SIZE(" + kwnamesExpr + "))";
    emitKwdDepr(withKw, "fastargs");
    // Slots: positional parameters first, then keyword-only ones, in declaration order.
    std::vector<size_t> slotOf(d_.params.size());
    {
        size_t k = 0;
        for (size_t i : s_.pos) slotOf[i] = k++;
        for (size_t i : s_.kwonly) slotOf[i] = k++;
    }
    std::vector<size_t> order = s_.pos;
    order.insert(order.end(), s_.kwonly.begin(), s_.kwonly.end());
    // The goto walk needs every required parameter before the optional ones.
    bool sawOpt = false, simple = true;
    size_t lastOpt = SIZE_MAX;
    for (size_t i : order) {
        if (d_.params[i].hasDefault) {
            sawOpt = true;
            lastOpt = i;
        } else if (sawOpt) {
            simple = false;
        }
    }
    // A hidden alias has a slot after every declared parameter; it can only come by name.
    std::map<size_t, size_t> aliasSlot;
    {
        size_t k = d_.params.size();
        for (size_t i = 0; i < d_.params.size(); ++i)
            if (!d_.params[i].alias.empty()) aliasSlot[i] = k++;
    }
    for (size_t i : order) {
        const Param &p = d_.params[i];
        std::string slot = "fastargs[" + std::to_string(slotOf[i]) + "]";
        if (!p.hasDefault) {
            convert(i, slot, false, "    ");
            continue;
        }
        if (simple) o_ << "    if (!noptargs) goto skip_optional;\n";
        if (simple && i == lastOpt && p.alias.empty()) {
            warnRemoved(p, false, "    ");
            convert(i, slot, false, "    ");
            continue;
        }
        std::string guard = simple ? "" : "noptargs && ";
        o_ << "    if (" << guard << slot << ") {\n";
        std::string aslot;
        if (!p.alias.empty()) {
            // Only the buffer holds the alias slot: the caller's own array ends with its arguments.
            aslot = "fastargs[" + std::to_string(aliasSlot[i]) + "]";
            std::string head = "argument for " + parserName(d_) + "() given by name ('" + p.alias + "') and ";
            o_ << "        if (fastargs == argsbuf && " << aslot << ") {\n            KvErr_SetString(KvExc_TypeError, ";
            if (p.kind == PKind::PosKw)
                o_ << "nargs > " << slotOf[i] << "\n                ? " << cString(head + "position (" + std::to_string(slotOf[i] + 1) + ")")
                   << "\n                : ";
            o_ << cString(head + "name ('" + p.name + "')") << ");\n            goto exit;\n        }\n";
        }
        warnRemoved(p, false, "        ");
        convert(i, slot, false, "        ");
        o_ << "        --noptargs;\n    }";
        if (!p.alias.empty()) {
            o_ << " else if (" << guard << "fastargs == argsbuf && " << aslot << ") {\n";
            warnRemoved(p, true, "        ");
            convert(i, aslot, false, "        ");
            o_ << "        --noptargs;\n    }";
        }
        o_ << "\n";
    }
    if (simple && sawOpt) o_ << "skip_optional:\n";
    emitStar(tupleConv);
    if (d_.hasKwds) {
        o_ << "    v_" << d_.kwdsName << " = " << kwargsExpr << " ? Kv_NewRef(" << kwargsExpr << ") : KvDict_New();\n"
           << "    if (!v_" << d_.kwdsName << ") goto exit;\n";
    }
}

void Emitter::emitPositionalBody(bool onearg) {
    if (onearg) {
        convert(0, "arg", true, "    ");
        return;
    }
    int maxp = static_cast<int>(d_.params.size());
    if (d_.hasStar) {
        if (s_.minpos > 0)
            o_ << "    if (nargs < " << s_.minpos << " && !_KvArg_CheckPositional(" << fname() << ", nargs, " << s_.minpos
               << ", KV_SSIZE_T_MAX)) goto exit;\n";
    } else if (!d_.hasKwds || maxp > 0) {
        o_ << "    if (!(" << s_.minpos << " <= nargs && nargs <= " << maxp << ") && !_KvArg_CheckPositional(" << fname()
           << ", nargs, " << s_.minpos << ", " << maxp << ")) goto exit;\n";
    } else {
        o_ << "    if (!_KvArg_NoPositional(" << fname() << ", argtuple)) goto exit;\n";
    }
    bool sawOpt = false;
    for (size_t i = 0; i < d_.params.size(); ++i) {
        if (d_.params[i].hasDefault) {
            sawOpt = true;
            o_ << "    if (nargs < " << i + 1 << ") goto skip_optional;\n";
        }
        warnRemoved(d_.params[i], false, "    ");
        convert(i, "args[" + std::to_string(i) + "]", false, "    ");
    }
    if (sawOpt) o_ << "skip_optional:\n";
    emitStar(d_.tupleForm || d_.hasKwds);
    if (d_.hasKwds) {
        o_ << "    v_" << d_.kwdsName << " = kwargs ? Kv_NewRef(kwargs) : KvDict_New();\n"
           << "    if (!v_" << d_.kwdsName << ") goto exit;\n";
    }
}

void Emitter::emitGroups() {
    // Every combination of groups with a run of leading optional parameters gives one count;
    // the counts must tell the combinations apart.
    int ngroups = 0;
    std::vector<size_t> optional;
    int nreq = 0;
    for (size_t i = 0; i < d_.params.size(); ++i) {
        ngroups = std::max(ngroups, d_.params[i].group);
        if (!d_.params[i].group) {
            if (d_.params[i].hasDefault) optional.push_back(i);
            else ++nreq;
        }
    }
    std::map<int, std::pair<unsigned, size_t>> byCount;
    for (unsigned mask = 0; mask < (1u << ngroups); ++mask) {
        int g = 0;
        for (const Param &p : d_.params)
            if (p.group && (mask & (1u << (p.group - 1)))) ++g;
        for (size_t k = 0; k <= optional.size(); ++k) {
            int n = g + nreq + static_cast<int>(k);
            if (byCount.count(n)) {
                gLine = d_.line;
                fail("optional groups of '" + d_.name + "' give " + std::to_string(n) + " arguments in two ways");
            }
            byCount[n] = {mask, k};
        }
    }
    int lo = byCount.begin()->first, hi = byCount.rbegin()->first;
    o_ << "    switch (nargs) {\n";
    for (auto &[n, choice] : byCount) {
        o_ << "    case " << n << ":\n";
        size_t at = 0, k = 0;
        std::set<int> flagged;
        for (size_t i = 0; i < d_.params.size(); ++i) {
            const Param &p = d_.params[i];
            bool take = p.group ? (choice.first & (1u << (p.group - 1))) != 0 : (!p.hasDefault || k++ < choice.second);
            if (!take) continue;
            if (p.group && flagged.insert(p.group).second) o_ << "        group_" << p.group << " = 1;\n";
            convert(i, "args[" + std::to_string(at++) + "]", false, "        ");
        }
        o_ << "        break;\n";
    }
    o_ << "    default:\n        KvErr_SetString(KvExc_TypeError, "
       << cString(d_.name + " requires " + std::to_string(lo) + " to " + std::to_string(hi) + " arguments")
       << ");\n        goto exit;\n    }\n";
}

void Emitter::emitVectorcall() {
    bool isInit = d_.kind == DKind::Init;
    fnStart_ = o_.str().size();
    o_ << "static KvObject *\n" << d_.cname << "_vectorcall(KvObject *type, KvObject *const *args, size_t nargsf, KvObject *kwnames)\n{\n";
    o_ << "    assert(KvType_Check(type));\n";
    o_ << "    assert(reinterpret_cast<KvTypeObject *>(type)->" << (isInit ? "tp_init" : "tp_new") << " == " << d_.cname << ");\n";
    o_ << "    assert(KvType_HasFeature(reinterpret_cast<KvTypeObject *>(type), Kv_TPFLAGS_IMMUTABLETYPE));\n";
    o_ << "    Kv_ssize_t nargs = KvVectorcall_NARGS(nargsf);\n";
    o_ << "    KvObject *return_value = nullptr;\n";
    if (isInit) {
        o_ << "    KvObject *self = nullptr;\n    int init_result = -1;\n";
    }
    declareLocals();
    if (isInit) {
        // The instance comes from the creation slot with no arguments; the arguments go to the
        // initialisation.
        o_ << "    {\n        KvObject *empty = KvTuple_New(0);\n        if (!empty) goto exit;\n"
              "        self = reinterpret_cast<KvTypeObject *>(type)->tp_new(reinterpret_cast<KvTypeObject *>(type), "
              "empty, nullptr);\n        Kv_DECREF(empty);\n        if (!self) goto exit;\n    }\n";
    }
    emitKeywordBody("nullptr", "kwnames", false);
    o_ << "    assert(!KvErr_Occurred());\n";
    if (isInit) {
        std::string a = implArgs();
        o_ << "    init_result = " << d_.cname << "_impl(" << a << ");\n";
        o_ << "    if (init_result == 0) return_value = Kv_NewRef(self);\n";
    } else {
        std::string a = implArgs();
        a.replace(0, 4, "reinterpret_cast<KvTypeObject *>(type)");
        o_ << "    return_value = " << d_.cname << "_impl(" << a << ");\n";
    }
    exitLabel();
    if (isInit) o_ << "    Kv_XDECREF(self);\n";
    o_ << "    assert(return_value || KvErr_Occurred());\n    return return_value;\n}\n\n";
}

void Emitter::run() {
    Decl const &d = d_;
    std::string doc = docString(d);
    bool kw = hasKeywordParams(d);
    bool onearg = false;
    int flags = 0;
    std::string flagText;
    // The calling convention follows from the parameters and the options.
    if (d.kind == DKind::New || d.kind == DKind::Init) {
        flagText = "";
    } else if (d.hasKwds || d.tupleForm) {
        flagText = (d.kind == DKind::ClassMethod ? "METH_CLASS | " : "") + std::string("METH_ARGTUPLE") +
                   (kw || d.hasKwds ? " | METH_KWARGS" : "");
    } else if (d.definingClass) {
        flagText = "METH_METHOD | METH_VECTOR | METH_KWARGS";
    } else if (d.params.empty() && !d.hasStar && !d.manual) {
        flagText = "METH_ZEROARGS";
    } else if (!kw && !d.hasStar && d.params.size() == 1 && !d.params[0].hasDefault && !d.hasGroups && !d.formatDriven) {
        flagText = "METH_ONEARG";
        onearg = true;
    } else if (!kw) {
        flagText = "METH_VECTOR";
    } else {
        flagText = "METH_VECTOR | METH_KWARGS";
    }
    if (d.kind == DKind::ClassMethod && flagText.find("METH_CLASS") == std::string::npos) flagText = "METH_CLASS | " + flagText;
    (void)flags;

    o_ << "// ---- " << displayName(d) << " (line " << d.line << ") ----\n\n";
    if (!doc.empty()) {
        o_ << "KV_CLINIC_UNUSED static const char " << d.cname << "__doc__[] =\n    " << cString(doc) << ";\n\n";
        o_ << "#define " << d.cname << "_METHODDEF \\\n    {"
           << cString(d.name) << ", KV_CFUNC(" << d.cname << "), " << flagText << ", " << d.cname << "__doc__},\n\n";
    }
    if (d.manual) return;

    init_ = d.kind == DKind::Init;
    // Creation and initialisation slots always go through the keyword unpacker: they receive
    // the keyword dictionary whatever the parameters, and refuse keywords as a type call does.
    bool keywordConv = (kw || d.kind == DKind::New || d.kind == DKind::Init) && !d.hasKwds;
    if (keywordConv || d.vectorcall) {
        o_ << "static const char *const " << d.cname << "_keywords[] = {";
        for (const Param &p : d.params) o_ << "\"" << (p.kind == PKind::PosOnly ? "" : p.name) << "\", ";
        for (const Param &p : d.params)
            if (!p.alias.empty()) o_ << "\"" << p.alias << "\", ";
        o_ << "nullptr};\n";
        o_ << "static _KvArg_Parser " << d.cname << "_parser = {" << (d.formatDriven ? cString(formatString()) : std::string("nullptr")) << ", " << d.cname << "_keywords, " << (d.formatDriven ? std::string("nullptr") : fname())
           << ", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr};\n\n";
    }
    implDecl(o_);
    o_ << ";\n\n";

    bool tupleConv = d.kind == DKind::New || d.kind == DKind::Init || d.tupleForm || d.hasKwds;
    fnStart_ = o_.str().size();
    o_ << "static " << (init_ ? "int" : "KvObject *") << "\n" << d.cname << "(";
    if (d.kind == DKind::New) o_ << "KvTypeObject *type, KvObject *argtuple, KvObject *kwargs";
    else if (d.kind == DKind::Init) o_ << "KvObject *self, KvObject *argtuple, KvObject *kwargs";
    else if (d.kind == DKind::ClassMethod) {
        if (tupleConv) o_ << "KvObject *selfobj, KvObject *argtuple" << (flagText.find("KWARGS") != std::string::npos ? ", KvObject *kwargs" : "");
        else o_ << "KvObject *selfobj, KvObject *const *args, Kv_ssize_t nargs" << (kw ? ", KvObject *kwnames" : "");
    } else if (d.definingClass) o_ << "KvObject *self, KvTypeObject *cls, KvObject *const *args, Kv_ssize_t nargs, KvObject *kwnames";
    else if (flagText == "METH_ZEROARGS") o_ << "KvObject *self, KvObject *Kv_UNUSED_ARG";
    else if (onearg) o_ << "KvObject *self, KvObject *arg";
    else if (tupleConv) o_ << "KvObject *self, KvObject *argtuple" << (flagText.find("KWARGS") != std::string::npos ? ", KvObject *kwargs" : "");
    else o_ << "KvObject *self, KvObject *const *args, Kv_ssize_t nargs" << (kw ? ", KvObject *kwnames" : "");
    o_ << ")\n{\n";
    // Class methods are called through the common method signature; the body gets the class.
    if (d.kind == DKind::ClassMethod) o_ << "    KvTypeObject *self = reinterpret_cast<KvTypeObject *>(selfobj);\n";
    o_ << "    " << (init_ ? "int return_value = -1;" : "KvObject *return_value = nullptr;") << "\n";
    if (tupleConv) {
        o_ << "    assert(KvTuple_Check(argtuple));\n";
        if (flagText.find("KWARGS") != std::string::npos || d.kind == DKind::New || d.kind == DKind::Init)
            o_ << "    assert(kwargs == nullptr || KvDict_Check(kwargs) || KvFrozenDict_CheckExact(kwargs));\n";
        o_ << "    KvObject *const *args = KvTuple_ITEMS(argtuple);\n    Kv_ssize_t nargs = KvTuple_GET_SIZE(argtuple);\n    (void)args;\n    (void)nargs;\n";
        if (flagText.find("KWARGS") == std::string::npos && d.kind != DKind::New && d.kind != DKind::Init)
            o_ << "    KvObject *kwargs = nullptr;\n    (void)kwargs;\n";
    }
    declareLocals();
    if (flagText == "METH_ZEROARGS") {
        // nothing to unpack
    } else if (d.formatDriven) {
        emitFormatBody(tupleConv, kw);
    } else if (d.hasGroups) {
        emitGroups();
    } else if (d.definingClass && !kw) {
        if (d.params.empty() && !d.hasStar) {
            o_ << "    if (nargs || (kwnames && KvTuple_GET_SIZE(kwnames))) {\n"
               << "        KvErr_SetString(KvExc_TypeError, " << cString(d.name + "() takes no arguments") << ");\n"
               << "        goto exit;\n    }\n";
        } else {
            o_ << "    if (!_KvArg_NoKwnames(" << fname() << ", kwnames)) goto exit;\n";
            emitPositionalBody(false);
        }
    } else if (keywordConv) {
        if (tupleConv) emitKeywordBody("kwargs", "nullptr", true);
        else emitKeywordBody("nullptr", "kwnames", false);
    } else {
        emitPositionalBody(onearg);
    }
    emitCallAndExit();
    if (d.vectorcall) emitVectorcall();
}

// ---- reading a declaration file ----------------------------------------------------------

std::vector<Decl> readDecls(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "%s: cannot open\n", path.c_str());
        std::exit(1);
    }
    gFile = path;
    std::vector<std::pair<int, std::string>> logical;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if ((line[0] == ' ' || line[0] == '\t') && !logical.empty()) logical.back().second += " " + t;
        else logical.push_back({n, t});
    }
    std::vector<Decl> decls;
    std::map<std::string, size_t> byName;
    std::string clsShort, clsQual;
    for (auto &[lineNo, text] : logical) {
        gLine = lineNo;
        std::istringstream ss(text);
        std::string kw;
        ss >> kw;
        if (kw == "class") {
            ss >> clsShort >> clsQual;
            if (!isIdent(clsShort) || clsQual.empty()) fail("class needs a short and a qualified name");
            continue;
        }
        Decl d;
        d.line = lineNo;
        if (kw == "function") d.kind = DKind::Function;
        else if (kw == "method") d.kind = DKind::Method;
        else if (kw == "classmethod") d.kind = DKind::ClassMethod;
        else if (kw == "new") d.kind = DKind::New;
        else if (kw == "init") d.kind = DKind::Init;
        else fail("unknown declaration kind '" + kw + "'");
        if (d.kind != DKind::Function) {
            if (clsShort.empty()) fail(kw + " outside a class");
            d.clsShort = clsShort;
            d.clsQual = clsQual;
        }
        std::string rest = trim(text.substr(kw.size()));
        size_t open = rest.find('(');
        size_t eq = rest.find('=');
        std::string name;
        if (d.kind == DKind::New || d.kind == DKind::Init) {
            if (open != 0) fail(kw + " takes a parameter list right after it");
            name = d.kind == DKind::New ? "__new__" : "__init__";
        } else if (eq != std::string::npos && (open == std::string::npos || eq < open)) {
            name = trim(rest.substr(0, eq));
            std::string other = trim(rest.substr(eq + 1));
            if (!isIdent(name)) fail("bad name '" + name + "'");
            auto it = byName.find((d.clsShort.empty() ? "" : d.clsShort + ".") + other);
            if (it == byName.end()) fail("clone of unknown '" + other + "'");
            Decl c = decls[it->second];
            c.line = lineNo;
            c.name = name;
            c.cname = (c.clsShort.empty() ? "" : c.clsShort + "_") + name;
            decls.push_back(c);
            byName[(c.clsShort.empty() ? "" : c.clsShort + ".") + name] = decls.size() - 1;
            continue;
        } else {
            if (open == std::string::npos) fail("missing parameter list");
            name = trim(rest.substr(0, open));
            if (!isIdent(name)) fail("bad name '" + name + "'");
        }
        d.name = name;
        d.cname = (d.clsShort.empty() ? "" : d.clsShort + "_") + (d.kind == DKind::New ? "new" : d.kind == DKind::Init ? "init" : name);
        // The matching parenthesis.
        int depth = 0;
        size_t close = std::string::npos;
        char quote = 0;
        for (size_t i = open; i < rest.size(); ++i) {
            char c = rest[i];
            if (quote) {
                if (c == '\\') ++i;
                else if (c == quote) quote = 0;
                continue;
            }
            if (c == '\'' || c == '"') quote = c;
            else if (c == '(') ++depth;
            else if (c == ')' && --depth == 0) {
                close = i;
                break;
            }
        }
        if (close == std::string::npos) fail("unclosed parameter list");
        parseParams(d, rest.substr(open + 1, close - open - 1));
        std::string opts = trim(rest.substr(close + 1));
        while (!opts.empty()) {
            if (opts.rfind("doc ", 0) == 0) {
                std::string q = trim(opts.substr(4));
                if (q.size() < 2 || q[0] != '"' || q.back() != '"') fail("doc needs a quoted text at the end");
                std::string raw = q.substr(1, q.size() - 2), text;
                for (size_t i = 0; i < raw.size(); ++i) {
                    if (raw[i] == '\\' && i + 1 < raw.size()) {
                        char e = raw[++i];
                        text += e == 'n' ? '\n' : e;
                    } else {
                        text += raw[i];
                    }
                }
                d.docText = text;
                break;
            }
            size_t sp = opts.find(' ');
            std::string o = opts.substr(0, sp);
            opts = sp == std::string::npos ? "" : trim(opts.substr(sp));
            if (o == "defining_class") d.definingClass = true;
            else if (o == "tuple") d.tupleForm = true;
            else if (o == "manual") d.manual = true;
            else if (o == "vectorcall") d.vectorcall = true;
            else if (o == "unindented") d.unindented = true;
            else fail("unknown option '" + o + "'");
        }
        if (d.definingClass && d.kind != DKind::Method) fail("defining_class is for methods");
        if (d.vectorcall && d.kind != DKind::New && d.kind != DKind::Init) fail("vectorcall is for new and init");
        if (d.vectorcall && (d.hasKwds || d.hasGroups)) fail("vectorcall does not go with a double-star parameter");
        if (d.formatDriven && (d.definingClass || d.tupleForm || d.vectorcall || d.kind == DKind::ClassMethod))
            fail("a format-driven declaration is no class method and takes no defining_class, tuple or vectorcall");
        if (d.hasGroups && (d.tupleForm || d.definingClass || d.kind != DKind::Function)) fail("optional groups are for plain functions");
        std::string key = (d.clsShort.empty() ? "" : d.clsShort + ".") + d.cname;
        if (byName.count((d.clsShort.empty() ? "" : d.clsShort + ".") + d.name)) fail("'" + d.name + "' declared twice");
        (void)key;
        byName[(d.clsShort.empty() ? "" : d.clsShort + ".") + d.name] = decls.size();
        decls.push_back(d);
    }
    return decls;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_clinic DECLARATIONS OUTPUT.h\n");
        return 2;
    }
    std::vector<Decl> decls = readDecls(argv[1]);
    std::ostringstream out;
    std::string src = argv[1];
    size_t slash = src.find_last_of('/');
    out << "// Generated by tools/gen_clinic.cpp from " << (slash == std::string::npos ? src : src.substr(slash + 1))
        << ". Do not edit.\n"
        << "// Included once by the module source, which defines each NAME_impl afterwards.\n\n"
        << "#ifndef KV_CLINIC_UNUSED\n#define KV_CLINIC_UNUSED [[maybe_unused]]\n#endif\n\n"
        << "#ifndef KV_CLINIC_KEYWORD_GIVEN\n#define KV_CLINIC_KEYWORD_GIVEN\n"
        << "// 1 when NAME is among the keywords of a call (a tuple of names or a dictionary), 0 when\n"
        << "// not, -1 with the error of the test.\n"
        << "KV_CLINIC_UNUSED static int kvClinicKeywordGiven(KvObject *keywords, int isDict, const char *name) {\n"
        << "    KvObject *text = KvUnicode_InternFromString(name);\n"
        << "    if (!text) return -1;\n"
        << "    int found = isDict ? KvDict_Contains(keywords, text) : KvSequence_Contains(keywords, text);\n"
        << "    Kv_DECREF(text);\n"
        << "    return found;\n"
        << "}\n#endif\n\n";
    for (const Decl &d : decls) {
        gLine = d.line;
        Emitter(d, out).run();
    }
    std::string text = out.str();
    // Rewrite only on change, so an unchanged output does not rebuild its includer.
    {
        std::ifstream old(argv[2]);
        if (old) {
            std::stringstream was;
            was << old.rdbuf();
            if (was.str() == text) return 0;
        }
    }
    std::ofstream o(argv[2]);
    if (!o) {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    o << text;
    return o ? 0 : 1;
}
