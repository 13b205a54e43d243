// tools/gen_ctype.cpp: generates the character-type tables of the runtime from the
// Unicode Character Database in its JSON form (the folder tools/setup.sh fetches).
//   usage: gen_ctype <ucd-dir> <ucd-range-list-dir> > Generated/unicode_ctype_db.cpp
// Reads UnicodeData, DerivedCoreProperties, SpecialCasing, CaseFolding,
// extracted/DerivedNumericType and extracted/DerivedNumericValues, and the range-list edition
// of the release the tables report (the JSON form's or a later one), whose values win and which
// gives the characters the JSON form leaves out; fails when a character that release assigns
// is missing from the tables.
// Output: the property records, the two-level page index, the extended-case table, and
// the whitespace, line-break and numeric-value functions.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ucd_json.h"
#include "ucd_ranges.h"

namespace {

using ucd::die;
using ucd::Json;

constexpr uint32_t kCodeSpace = 0x110000;
constexpr int kShift = 6;
constexpr uint32_t kPage = 1u << kShift;

enum : uint16_t {
    CP_ALPHA = 1 << 0,
    CP_DECIMAL = 1 << 1,
    CP_DIGIT = 1 << 2,
    CP_LOWER = 1 << 3,
    CP_LINEBREAK = 1 << 4,
    CP_SPACE = 1 << 5,
    CP_TITLE = 1 << 6,
    CP_UPPER = 1 << 7,
    CP_XID_START = 1 << 8,
    CP_XID_CONTINUE = 1 << 9,
    CP_PRINTABLE = 1 << 10,
    CP_NUMERIC = 1 << 11,
    CP_CASE_IGNORABLE = 1 << 12,
    CP_CASED = 1 << 13,
    CP_EXTENDED_CASE = 1 << 14,
};

struct Char {
    bool assigned = false;
    std::string category = "Cn";
    std::string bidi;
    int decimal = -1, digit = -1;
    uint32_t upper = 0, lower = 0, title = 0;  // simple mappings, 0 = itself
    std::vector<uint32_t> fullUpper, fullLower, fullTitle, fold;
    bool special = false;  // has an unconditional SpecialCasing entry
    std::string numType;   // De, Di, Nu
    bool hasValue = false;
    std::string valueText;  // rational as written
    double value = 0;
    uint16_t flags = 0;
};

struct Record {
    int32_t upper, lower, title;
    uint8_t decimal, digit;
    uint16_t flags;
    bool operator<(const Record &o) const {
        return std::tie(upper, lower, title, decimal, digit, flags) <
               std::tie(o.upper, o.lower, o.title, o.decimal, o.digit, o.flags);
    }
};

std::vector<Char> chars(kCodeSpace);
std::string dir;

void readUnicodeData() {
    uint32_t rangeStart = 0;
    Json data = ucd::load(dir, "UnicodeData");
    for (const Json &r : data.array()) {
        uint32_t cp = ucd::cp(r.at("codepoint").str());
        Char c;
        c.assigned = true;
        c.category = r.at("category").str();
        c.bidi = r.at("bidirectionalCategory").str();
        if (const Json *v = r.find("decimalDigitValue")) c.decimal = std::stoi(v->str());
        if (const Json *v = r.find("digitValue")) c.digit = std::stoi(v->str());
        if (const Json *v = r.find("upper")) c.upper = ucd::cp(v->str());
        if (const Json *v = r.find("lower")) c.lower = ucd::cp(v->str());
        if (const Json *v = r.find("title")) c.title = ucd::cp(v->str());
        else c.title = c.upper;
        const std::string name = r.str("name");
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ", First>") == 0) {
            rangeStart = cp;
            chars[cp] = c;
        } else if (name.size() > 7 && name.compare(name.size() - 7, 7, ", Last>") == 0) {
            for (uint32_t x = rangeStart; x <= cp; ++x) chars[x] = c;
        } else {
            chars[cp] = c;
        }
    }
}

void readProperties() {
    Json core = ucd::load(dir, "DerivedCoreProperties");
    for (const Json &r : core.array()) {
        std::string prop = r.at("property").str();
        uint16_t bit = prop == "Lowercase"        ? CP_LOWER
                       : prop == "Uppercase"      ? CP_UPPER
                       : prop == "Cased"          ? CP_CASED
                       : prop == "Case_Ignorable" ? CP_CASE_IGNORABLE
                       : prop == "XID_Start"      ? CP_XID_START
                       : prop == "XID_Continue"   ? CP_XID_CONTINUE
                                                  : 0;
        if (!bit) continue;
        auto [lo, hi] = ucd::range(r);
        for (uint32_t x = lo; x <= hi; ++x) chars[x].flags |= bit;
    }
    Json types = ucd::load(dir, "extracted/DerivedNumericType");
    for (const Json &r : types.array()) {
        auto [lo, hi] = ucd::range(r);
        std::string t = r.at("type").str();
        std::string code = t == "Decimal" ? "De" : t == "Digit" ? "Di" : t == "Numeric" ? "Nu" : "";
        for (uint32_t x = lo; x <= hi; ++x) chars[x].numType = code;
    }
    Json values = ucd::load(dir, "extracted/DerivedNumericValues");
    for (const Json &r : values.array()) {
        auto [lo, hi] = ucd::range(r);
        std::string rational = r.at("whole").str();
        double v;
        size_t slash = rational.find('/');
        if (slash == std::string::npos) {
            v = static_cast<double>(std::stoll(rational));
        } else {
            v = static_cast<double>(std::stoll(rational.substr(0, slash))) /
                static_cast<double>(std::stoll(rational.substr(slash + 1)));
        }
        for (uint32_t x = lo; x <= hi; ++x) {
            chars[x].hasValue = true;
            chars[x].valueText = rational;
            chars[x].value = v;
        }
    }
}

void readCasing() {
    Json special = ucd::load(dir, "SpecialCasing");
    for (const Json &r : special.array()) {
        // Conditional entries (final sigma, language rules) are applied by the case conversions.
        if (r.find("conditions")) continue;
        Char &c = chars[ucd::cp(r.at("codepoint").str())];
        c.special = true;
        c.fullLower = ucd::cps(r.at("lowerSequence"));
        c.fullTitle = ucd::cps(r.at("titleSequence"));
        c.fullUpper = ucd::cps(r.at("upperSequence"));
    }
    Json folding = ucd::load(dir, "CaseFolding");
    for (const Json &r : folding.array()) {
        std::string status = r.at("status").str();
        if (status != "C" && status != "F") continue;
        chars[ucd::cp(r.at("codepoint").str())].fold = ucd::cpList(r.at("mapping").str());
    }
}

// ---- characters only the range-list edition has ----------------------------------------

std::string dirRanges;
std::vector<char> added(kCodeSpace);  // assigned by the range lists of the release only

std::map<std::string, std::string> valueAliases(const std::string &property) { return ucd::valueAliases(dir, property); }

// One value per code point from the lists of a property's values (short names).
std::vector<std::string> listedValues(const char *property, const char *folder) {
    std::vector<std::string> v(kCodeSpace);
    for (const auto &[longName, shortName] : valueAliases(property)) {
        if (std::string(property) == "gc" && (shortName.size() != 2 || shortName == "LC")) continue;
        std::string rel = std::string(folder) + "/" + longName;
        if (!ucd::hasRangeFile(dirRanges, rel + "/ranges.mjs")) continue;
        for (uint32_t c : ucd::rangeList(dirRanges, rel)) v[c] = shortName;
    }
    return v;
}

std::string hex(uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", c);
    return buf;
}

// The value of a decimal digit: digits come in runs of ten, 0 to 9, one after another.
int runDigit(const std::vector<std::string> &category, uint32_t c) {
    uint32_t start = c;
    while (start > 0 && category[start - 1] == "Nd") --start;
    return static_cast<int>((c - start) % 10);
}

// The range lists are the release the tables report; the JSON form may be an older one (or lag
// its label): it leaves out characters the range lists assign and keeps older values for a few
// others. So the range lists give every character its category, bidirectional class, case and
// identifier properties, case mappings and folding; characters only they assign take the value
// of a decimal digit from its run of ten. Other numeric values are not in the range lists:
// characters only they assign (letter and other numbers) stay without one. The counts of what
// changed are reported.
void readAdded() {
    std::string version = ucd::Parser(ucd::readFile(dir + "/package.json")).parse().at("version").str();
    if (ucd::releaseBefore(ucd::rangeEditionVersion(dirRanges), version))
        die(dirRanges + ": the range lists are older than the JSON form of " + version);
    std::vector<std::string> category = listedValues("gc", "General_Category");
    std::vector<std::string> bidi = listedValues("bc", "Bidi_Class");
    size_t count = 0, otherCategory = 0, otherBidi = 0;
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        if (category[c].empty()) die("no category in the range lists for " + hex(c));
        if (bidi[c].empty()) die("no bidirectional class in the range lists for " + hex(c));
        bool listed = category[c] != "Cn";
        Char &ch = chars[c];
        if (ch.assigned && !listed) die(hex(c) + " is assigned in the JSON form but not in the range lists");
        if (ch.assigned) {
            // The rule that gives a new digit its value must hold for every digit already known.
            if (category[c] == "Nd" && ch.category == "Nd" && runDigit(category, c) != ch.decimal)
                die("decimal digit " + hex(c) + " is not in a run of ten");
            if (ch.category != category[c]) ++otherCategory;
            if (ch.bidi != bidi[c]) ++otherBidi;
            ch.category = category[c];
            ch.bidi = bidi[c];
            continue;
        }
        if (!listed) continue;
        added[c] = 1;
        ++count;
        ch.assigned = true;
        ch.category = category[c];
        ch.bidi = bidi[c];
        if (ch.category == "Nd") {
            ch.decimal = ch.digit = runDigit(category, c);
            ch.numType = "De";
            ch.hasValue = true;
            ch.valueText = std::to_string(ch.decimal);
            ch.value = ch.decimal;
        }
    }
    size_t otherFlags = 0, otherMappings = 0;
    const std::pair<const char *, uint16_t> binary[] = {
        {"Lowercase", CP_LOWER},      {"Uppercase", CP_UPPER},     {"Cased", CP_CASED},
        {"Case_Ignorable", CP_CASE_IGNORABLE}, {"XID_Start", CP_XID_START}, {"XID_Continue", CP_XID_CONTINUE}};
    for (const auto &[property, bit] : binary) {
        std::vector<char> has(kCodeSpace);
        for (uint32_t c : ucd::rangeList(dirRanges, std::string("Binary_Property/") + property)) has[c] = 1;
        for (uint32_t c = 0; c < kCodeSpace; ++c) {
            bool had = chars[c].flags & bit;
            if (had != static_cast<bool>(has[c]) && !added[c]) ++otherFlags;
            chars[c].flags = static_cast<uint16_t>(has[c] ? chars[c].flags | bit : chars[c].flags & ~bit);
        }
    }
    auto simple = [&](const char *which, uint32_t Char::*field) {
        std::vector<uint32_t> to(kCodeSpace);  // 0: itself
        for (const auto &[c, m] : ucd::mappingList(dirRanges, std::string("Simple_Case_Mapping/") + which)) {
            if (m.size() != 1) die(std::string("Simple_Case_Mapping/") + which + ": not one code point");
            to[c] = m[0] == c ? 0 : m[0];
        }
        for (uint32_t c = 0; c < kCodeSpace; ++c) {
            uint32_t was = chars[c].*field == c ? 0 : chars[c].*field;
            if (was != to[c] && !added[c]) ++otherMappings;
            chars[c].*field = to[c];
        }
    };
    simple("Uppercase", &Char::upper);
    simple("Lowercase", &Char::lower);
    simple("Titlecase", &Char::title);
    // Unconditional special casing: a character listed for one mapping keeps its simple
    // mapping for the others.
    std::vector<Char> special(kCodeSpace);
    for (const auto &[which, field] : {std::pair{"Lowercase", &Char::fullLower}, std::pair{"Titlecase", &Char::fullTitle},
                                       std::pair{"Uppercase", &Char::fullUpper}}) {
        for (const auto &[c, to] : ucd::mappingList(dirRanges, std::string("Special_Casing/") + which)) {
            Char &s = special[c];
            if (!s.special) {
                s.special = true;
                s.fullLower = {chars[c].lower ? chars[c].lower : c};
                s.fullTitle = {chars[c].title ? chars[c].title : c};
                s.fullUpper = {chars[c].upper ? chars[c].upper : c};
            }
            s.*field = to;
        }
    }
    std::vector<std::vector<uint32_t>> fold(kCodeSpace);
    for (const char *status : {"C", "F"})
        for (const auto &[c, to] : ucd::mappingList(dirRanges, std::string("Case_Folding/") + status)) fold[c] = to;
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        Char &ch = chars[c];
        const Char &s = special[c];
        if (!added[c] && (ch.special != s.special || ch.fullLower != s.fullLower || ch.fullTitle != s.fullTitle ||
                          ch.fullUpper != s.fullUpper || ch.fold != fold[c]))
            ++otherMappings;
        ch.special = s.special;
        ch.fullLower = s.fullLower;
        ch.fullTitle = s.fullTitle;
        ch.fullUpper = s.fullUpper;
        ch.fold = fold[c];
    }
    std::cerr << "gen_ctype: " << count << " characters from the range lists alone; for the others they change "
              << otherCategory << " categories, " << otherBidi << " bidirectional classes, " << otherFlags << " case or identifier properties and "
              << otherMappings << " case mappings\n";
}

// Every character the release assigns must be in the tables.
void checkAssigned() {
    std::vector<char> unassigned(kCodeSpace);
    for (uint32_t c : ucd::rangeList(dirRanges, "General_Category/Unassigned")) unassigned[c] = 1;
    for (uint32_t c = 0; c < kCodeSpace; ++c)
        if (!unassigned[c] && (!chars[c].assigned || chars[c].category == "Cn"))
            die(hex(c) + " is assigned in the release but not in the tables");
}

uint16_t flagsFor(uint32_t cp, const Char &c) {
    uint16_t fl = c.flags & (CP_LOWER | CP_UPPER | CP_CASED | CP_CASE_IGNORABLE | CP_XID_START | CP_XID_CONTINUE);
    const std::string &cat = c.category;
    if (cat == "Lu" || cat == "Ll" || cat == "Lt" || cat == "Lm" || cat == "Lo") fl |= CP_ALPHA;
    if (cat == "Lt") fl |= CP_TITLE;
    if (c.numType == "De") fl |= CP_DECIMAL | CP_DIGIT | CP_NUMERIC;
    if (c.numType == "Di") fl |= CP_DIGIT | CP_NUMERIC;
    if (c.numType == "Nu") fl |= CP_NUMERIC;
    // Whitespace: space separators and the bidirectional whitespace and separators.
    if (cat == "Zs" || c.bidi == "WS" || c.bidi == "B" || c.bidi == "S") fl |= CP_SPACE;
    // Line boundaries: paragraph separators, line and paragraph separators, VT and FF.
    if (c.bidi == "B" || cat == "Zl" || cat == "Zp" || cp == 0x0B || cp == 0x0C) fl |= CP_LINEBREAK;
    bool printable = !(cat == "Cc" || cat == "Cf" || cat == "Cs" || cat == "Co" || cat == "Cn" || cat == "Zl" ||
                       cat == "Zp" || cat == "Zs");
    if (printable || cp == 0x20) fl |= CP_PRINTABLE;
    return fl;
}

// Width counterparts: a <wide> decomposition names the narrow form of a wide character and a
// <narrow> one the wide form of a narrow character. Each pair is written twice, ordered by
// either side, for a binary search from either width; a character with two counterparts
// would make the mapping ambiguous, so it stops the build.
void emitWidthPairs(std::ostream &o) {
    std::map<uint32_t, uint32_t> toWide, toNarrow;
    auto add = [&](uint32_t narrow, uint32_t wide) {
        if (!toWide.emplace(narrow, wide).second || !toNarrow.emplace(wide, narrow).second)
            die(hex(narrow) + " or " + hex(wide) + " has two width counterparts");
    };
    for (const auto &[c, to] : ucd::mappingList(dirRanges, "Decomposition_Mapping/Wide")) {
        if (to.size() != 1) die("wide decomposition of " + hex(c) + " is not one character");
        add(to[0], c);
    }
    for (const auto &[c, to] : ucd::mappingList(dirRanges, "Decomposition_Mapping/Narrow")) {
        if (to.size() != 1) die("narrow decomposition of " + hex(c) + " is not one character");
        add(c, to[0]);
    }
    auto emit = [&](const char *name, const std::map<uint32_t, uint32_t> &m) {
        o << "const Kv_UCS4 " << name << "[" << m.size() << "][2] = {";
        size_t i = 0;
        for (const auto &[from, to] : m)
            o << (i++ % 6 ? " " : "\n    ") << "{0x" << std::hex << from << ", 0x" << to << std::dec << "},";
        o << "\n};\n";
    };
    o << "\n// Narrow form to wide form, and back, each ordered by its first column.\n";
    o << "const int kv_width_pair_count = " << toWide.size() << ";\n";
    emit("kv_width_to_wide", toWide);
    emit("kv_width_to_narrow", toNarrow);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) die("usage: gen_ctype <ucd-dir> <ucd-range-list-dir>");
    dir = argv[1];
    dirRanges = argv[2];
    readUnicodeData();
    readProperties();
    readCasing();
    readAdded();
    checkAssigned();

    std::vector<uint32_t> expansions;
    std::vector<Record> records{Record{0, 0, 0, 0, 0, 0}};
    std::map<Record, uint16_t> recordIndex{{records[0], 0}};
    std::vector<uint16_t> recordOf(kCodeSpace);
    int extendedCount = 0;

    for (uint32_t cp = 0; cp < kCodeSpace; ++cp) {
        Char &c = chars[cp];
        uint32_t su = c.upper ? c.upper : cp, sl = c.lower ? c.lower : cp, st = c.title ? c.title : cp;
        std::vector<uint32_t> fl = c.special ? c.fullLower : std::vector<uint32_t>{sl};
        std::vector<uint32_t> fu = c.special ? c.fullUpper : std::vector<uint32_t>{su};
        std::vector<uint32_t> ft = c.special ? c.fullTitle : std::vector<uint32_t>{st};
        // No folding entry means the character folds to itself, not to its lowercase: the
        // Cherokee capitals lowercase to the small letters, yet those fold back to the capitals.
        std::vector<uint32_t> fold = c.fold.empty() ? std::vector<uint32_t>{cp} : c.fold;
        Record r{};
        r.flags = flagsFor(cp, c);
        if (c.decimal >= 0 && (r.flags & CP_DECIMAL)) r.decimal = static_cast<uint8_t>(c.decimal);
        if (c.digit >= 0 && (r.flags & CP_DIGIT)) r.digit = static_cast<uint8_t>(c.digit);
        bool extended = fl.size() > 1 || fu.size() > 1 || ft.size() > 1 || fold != fl;
        if (extended) {
            ++extendedCount;
            r.flags |= CP_EXTENDED_CASE;
            uint32_t li = static_cast<uint32_t>(expansions.size());
            expansions.insert(expansions.end(), fl.begin(), fl.end());
            uint32_t foldCount = 0;
            if (fold != fl) {
                expansions.insert(expansions.end(), fold.begin(), fold.end());
                foldCount = static_cast<uint32_t>(fold.size());
            }
            uint32_t ui = static_cast<uint32_t>(expansions.size());
            expansions.insert(expansions.end(), fu.begin(), fu.end());
            uint32_t ti = ui;
            if (ft != fu) {
                ti = static_cast<uint32_t>(expansions.size());
                expansions.insert(expansions.end(), ft.begin(), ft.end());
            }
            if (expansions.size() > 0xFFFF || foldCount > 7) die("extended-case table overflow");
            r.lower = static_cast<int32_t>(li | (foldCount << 20) | (static_cast<uint32_t>(fl.size()) << 24));
            r.upper = static_cast<int32_t>(ui | (static_cast<uint32_t>(fu.size()) << 24));
            r.title = static_cast<int32_t>(ti | (static_cast<uint32_t>(ft.size()) << 24));
        } else {
            r.upper = static_cast<int32_t>(su - cp);
            r.lower = static_cast<int32_t>(sl - cp);
            r.title = static_cast<int32_t>(st - cp);
        }
        auto it = recordIndex.find(r);
        if (it == recordIndex.end()) {
            if (records.size() >= 0xFFFF) die("too many records");
            it = recordIndex.emplace(r, static_cast<uint16_t>(records.size())).first;
            records.push_back(r);
        }
        recordOf[cp] = it->second;
    }

    // Pages of 64 code points, identical pages shared.
    std::vector<uint16_t> pages;
    std::vector<uint16_t> slots;
    std::map<std::vector<uint16_t>, uint16_t> pageIndex;
    for (uint32_t base = 0; base < kCodeSpace; base += kPage) {
        std::vector<uint16_t> page(recordOf.begin() + base, recordOf.begin() + base + kPage);
        auto it = pageIndex.find(page);
        if (it == pageIndex.end()) {
            it = pageIndex.emplace(page, static_cast<uint16_t>(pageIndex.size())).first;
            slots.insert(slots.end(), page.begin(), page.end());
        }
        pages.push_back(it->second);
    }

    std::ostream &o = std::cout;
    std::string version = ucd::Parser(ucd::readFile(dir + "/package.json")).parse().at("version").str();
    o << "// Generated by tools/gen_ctype.cpp from the Unicode Character Database " << version
      << " (JSON form) with the range lists of " << ucd::rangeEditionVersion(dirRanges) << " laid over it. Do not edit.\n";
    o << "// Rebuild: ./tools/setup.sh && cmake --build build --target ctype_regenerate\n";
    o << "// " << records.size() << " records, " << pageIndex.size() << " distinct pages, " << expansions.size()
      << " extended-case entries for " << extendedCount << " characters.\n\n";
    o << "#include \"internal/unicode_ctype.h\"\n\n";
    o << "const KvCharProps kv_charprops_records[" << records.size() << "] = {\n";
    for (const Record &r : records)
        o << "    {" << r.upper << ", " << r.lower << ", " << r.title << ", " << int(r.decimal) << ", " << int(r.digit)
          << ", 0x" << std::hex << r.flags << std::dec << "},\n";
    o << "};\n\n";
    auto emit16 = [&](const char *name, const std::vector<uint16_t> &v) {
        o << "const uint16_t " << name << "[" << v.size() << "] = {";
        for (size_t i = 0; i < v.size(); ++i) o << (i % 16 ? " " : "\n    ") << v[i] << ",";
        o << "\n};\n\n";
    };
    emit16("kv_charprops_pages", pages);
    emit16("kv_charprops_slots", slots);
    o << "const Kv_UCS4 kv_case_expansions[" << expansions.size() << "] = {";
    for (size_t i = 0; i < expansions.size(); ++i)
        o << (i % 12 ? " " : "\n    ") << "0x" << std::hex << expansions[i] << std::dec << ",";
    o << "\n};\n\n";

    auto emitSwitch = [&](const char *fn, uint16_t bit) {
        o << "int " << fn << "(Kv_UCS4 ch) noexcept {\n    switch (ch) {\n";
        for (uint32_t cp = 0; cp < kCodeSpace; ++cp)
            if (records[recordOf[cp]].flags & bit) o << "    case 0x" << std::hex << cp << std::dec << ":\n";
        o << "        return 1;\n    default:\n        return 0;\n    }\n}\n\n";
    };
    emitSwitch("_KvUnicode_IsWhitespace", CP_SPACE);
    emitSwitch("_KvUnicode_IsLinebreak", CP_LINEBREAK);

    // Numeric values: code points sharing a value share a branch.
    std::map<std::string, std::vector<uint32_t>> byValue;
    std::map<std::string, double> valueOf;
    for (uint32_t cp = 0; cp < kCodeSpace; ++cp) {
        if (!chars[cp].hasValue) continue;
        byValue[chars[cp].valueText].push_back(cp);
        valueOf[chars[cp].valueText] = chars[cp].value;
    }
    o << "double _KvUnicode_ToNumeric(Kv_UCS4 ch) noexcept {\n    switch (ch) {\n";
    for (const auto &[text, cps] : byValue) {
        for (uint32_t cp : cps) o << "    case 0x" << std::hex << cp << std::dec << ":\n";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", valueOf[text]);
        o << "        return " << buf << ";  // " << text << "\n";
    }
    o << "    default:\n        return -1.0;\n    }\n}\n";
    emitWidthPairs(o);
    std::cerr << "gen_ctype: " << records.size() << " records, " << pageIndex.size() << " pages, "
              << expansions.size() << " expansions, " << byValue.size() << " numeric values\n";
    return 0;
}
