// tools/gen_chardb.cpp: generates the tables of the chardb module from the Unicode Character
// Database in its JSON form, the code-point range lists of the release the module reports (the
// JSON form's release or a later one: the lists' values are laid over the JSON form's, and they
// give the default bidirectional classes and the characters the JSON form leaves out) and the
// database's 3.2.0 edition (range lists), and the East Asian widths of the reported release (the
// range lists have none; see ucd_widths.h). It fails when a character that release assigns is
// missing from the tables.
//   usage: gen_chardb <ucd-dir> <ucd-3.2.0-dir> <ucd-range-list-dir> <east-asian-width-dir>
//            > Generated/chardb/chardb_db.cpp
// tools/setup.sh fetches the four folders (see KAVREL_UCD_DIR there); the build target
// chardb_regenerate reruns this into the source tree.
// Output: property records with their two-level index, blocks, decompositions, the canonical
// pair tables, the 3.2.0 change records and corrections, and the character-name word graph.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "../Modules/chardb/chardb_lists.h"
#include "ucd_json.h"
#include "ucd_ranges.h"
#include "ucd_widths.h"

namespace {

using ucd::die;
using ucd::Json;
using namespace kv::chardb;

constexpr uint32_t kCodeSpace = 0x110000;

template <size_t N>
int indexOf(const char *const (&list)[N], const std::string &name) {
    for (size_t i = 0; i < N; ++i)
        if (name == list[i]) return static_cast<int>(i);
    die("unknown property value '" + name + "'");
}

struct Char {
    bool assigned = false;
    int category = 0, combining = 0, bidi = 0, mirrored = 0, width = 0, quick = 0;
    int gcb = 0, incb = 0, pict = 0;
    int decompPrefix = -1;  // -1: none
    std::vector<uint32_t> decomp;
    std::string name;  // empty: none in the graph
    int generatedPrefix = -1;
};

std::vector<Char> chars(kCodeSpace);
// Assigned by the range lists alone (characters the JSON form does not have).
std::vector<char> added(kCodeSpace);
std::string dir, dirRanges, dir320, dirWidths;  // the JSON form, the range lists of the reported release,
                                                 // 3.2.0, the East Asian widths of the reported release

// ---- reading ----------------------------------------------------------------------

void readUnicodeData() {
    Json data = ucd::load(dir, "UnicodeData");
    uint32_t rangeFirst = 0;
    bool inRange = false;
    for (const Json &r : data.array()) {
        uint32_t c = ucd::cp(r.at("codepoint").str());
        std::string name = r.str("name");
        Char ch;
        ch.assigned = true;
        ch.category = indexOf(kCategoryNames, r.str("category"));
        ch.combining = std::stoi(r.str("canonicalCombiningClass", "0"));
        ch.bidi = indexOf(kBidiNames, r.str("bidirectionalCategory"));
        ch.mirrored = r.str("mirrored") == "Y";
        std::string d = r.str("characterDecompositionMapping");
        if (!d.empty()) {
            ch.decompPrefix = 0;
            if (d[0] == '<') {
                size_t e = d.find('>');
                ch.decompPrefix = indexOf(kDecompPrefixes, d.substr(0, e + 1));
                d = d.substr(e + 1);
            }
            ch.decomp = ucd::cpList(d);
        }
        if (!name.empty() && name[0] == '<') {
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ", First>") == 0) {
                rangeFirst = c;
                inRange = true;
                continue;
            }
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ", Last>") == 0) {
                if (!inRange) die("range end without start");
                inRange = false;
                for (uint32_t x = rangeFirst; x <= c; ++x) chars[x] = ch;
                continue;
            }
        } else {
            ch.name = name;
        }
        chars[c] = ch;
    }
}

// The code points of a range list (the range-list editions: the current release's and 3.2.0).
std::vector<uint32_t> readRanges(const std::string &base, const std::string &rel) { return ucd::rangeList(base, rel); }

// Long value name -> short name, from the current database.
std::map<std::string, std::string> valueAliases(const std::string &property) { return ucd::valueAliases(dir, property); }

std::string versionOf(const std::string &folder, const char *field) {
    return ucd::Parser(ucd::readFile(folder + "/package.json")).parse().at(field).str();
}

bool hasRanges(const std::string &base, const std::string &rel) { return ucd::hasRangeFile(base, rel + "/ranges.mjs"); }

std::string hexName(uint32_t c) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "U+%04X", c);
    return hex;
}

void readDefaults() {
    // Every code point takes its bidirectional class from the range lists: they are the release
    // the tables report, and they keep the default class of the range of an unassigned code
    // point (right-to-left scripts' blocks, currency symbols, noncharacters and so on), which
    // the JSON form, listing assigned characters only, leaves out. The range lists may be a
    // later release than the JSON form, never an earlier one.
    std::string version = versionOf(dir, "version"), release = ucd::rangeEditionVersion(dirRanges);
    if (ucd::releaseBefore(release, version))
        die(dirRanges + ": the range lists of " + release + " are older than the JSON form of " + version);
    std::vector<int> cls(kCodeSpace, -1);
    for (const auto &[longName, shortName] : valueAliases("bc")) {
        if (!hasRanges(dirRanges, "Bidi_Class/" + longName)) continue;
        int v = indexOf(kBidiNames, shortName);
        for (uint32_t c : readRanges(dirRanges, "Bidi_Class/" + longName)) cls[c] = v;
    }
    size_t otherBidi = 0;
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        if (cls[c] < 0) die("no bidirectional class for " + hexName(c));
        if (chars[c].assigned) otherBidi += chars[c].bidi != cls[c];
        chars[c].bidi = cls[c];
    }
    if (!hasRanges(dirRanges, "General_Category/Unassigned")) die(dirRanges + ": no list of unassigned code points");
    std::set<uint32_t> rangeUnassigned;
    for (uint32_t c : readRanges(dirRanges, "General_Category/Unassigned")) rangeUnassigned.insert(c);
    for (uint32_t c = 0; c < kCodeSpace; ++c)
        if (chars[c].assigned && rangeUnassigned.count(c)) die("the range lists are older than the JSON form");
    Json eaw = ucd::load(dir, "EastAsianWidth");
    for (const Json &r : eaw.array()) {
        auto [a, b] = ucd::range(r);
        int v = indexOf(kWidthNames, r.at("width").str());
        for (uint32_t c = a; c <= b; ++c) chars[c].width = v;
    }
    std::cerr << "gen_chardb: the range lists change " << otherBidi
              << " bidirectional classes of the characters of the JSON form\n";
}

void readQuickCheck() {
    Json data = ucd::load(dir, "DerivedNormalizationProps");
    for (const Json &r : data.array()) {
        std::string p = r.at("property").str();
        int shift = p == "NFD_QC" ? 0 : p == "NFKD_QC" ? 2 : p == "NFC_QC" ? 4 : p == "NFKC_QC" ? 6 : -1;
        if (shift < 0) continue;
        std::string v = r.at("normalized").str();
        int q = v == "N" ? 2 : v == "M" ? 1 : 0;
        auto [a, b] = ucd::range(r);
        for (uint32_t c = a; c <= b; ++c) chars[c].quick |= q << shift;
    }
}

// The characters kept from composition: the range lists' list. For the characters of the JSON
// form it must say what that form says.
std::set<uint32_t> compositionExcluded() {
    std::set<uint32_t> out, json;
    for (uint32_t c : readRanges(dirRanges, "Binary_Property/Full_Composition_Exclusion")) out.insert(c);
    Json data = ucd::load(dir, "DerivedNormalizationProps");
    for (const Json &r : data.array()) {
        if (r.at("property").str() != "Full_Composition_Exclusion") continue;
        auto [a, b] = ucd::range(r);
        for (uint32_t c = a; c <= b; ++c) json.insert(c);
    }
    for (uint32_t c = 0; c < kCodeSpace; ++c)
        if (!added[c] && out.count(c) != json.count(c))
            die("the two editions disagree on the composition exclusion of " + hexName(c));
    return out;
}

void readGraphemeProps() {
    Json gcb = ucd::load(dir, "auxiliary/GraphemeBreakProperty");
    for (const Json &r : gcb.array()) {
        auto [a, b] = ucd::range(r);
        int v = indexOf(kGraphemeBreakNames, r.at("property").str());
        for (uint32_t c = a; c <= b; ++c) chars[c].gcb = v;
    }
    Json core = ucd::load(dir, "DerivedCoreProperties");
    for (const Json &r : core.array()) {
        if (r.at("property").str() != "InCB") continue;
        auto [a, b] = ucd::range(r);
        int v = indexOf(kConjunctBreakNames, r.at("syllabicCategory").str());
        for (uint32_t c = a; c <= b; ++c) chars[c].incb = v;
    }
    Json emoji = ucd::load(dir, "emoji/emoji-data");
    for (const Json &r : emoji.array()) {
        if (r.at("property").str() != "Extended_Pictographic") continue;
        auto [a, b] = ucd::range(r);
        for (uint32_t c = a; c <= b; ++c) chars[c].pict = 1;
    }
}

// ---- characters only the range-list edition has -------------------------------------

// The JSON form may be an older release than the range lists (or lag its label): it leaves out
// characters that the range lists assign, and keeps an older value for a few others. The range
// lists give every character its category, mirroring, decomposition and name (the
// decompositions and names of the characters the JSON form has must be the same there, which
// also proves the lists read right). Every character has its bidirectional class (readDefaults)
// and its grapheme properties (below) from the range lists.
// The range lists hold no combining classes: those characters keep class 0. Their widths follow
// from rules checked against the JSON form (below). The counts are reported.

void readAdded() {
    std::vector<int> cat(kCodeSpace, -1);
    for (const auto &[longName, shortName] : valueAliases("gc")) {
        if (shortName.size() != 2 || shortName == "LC") continue;  // groups such as L or LC
        if (!hasRanges(dirRanges, "General_Category/" + longName)) continue;
        int v = indexOf(kCategoryNames, shortName);
        for (uint32_t c : readRanges(dirRanges, "General_Category/" + longName)) cat[c] = v;
    }
    std::vector<char> mirrored(kCodeSpace);
    for (uint32_t c : readRanges(dirRanges, "Binary_Property/Bidi_Mirrored")) mirrored[c] = 1;
    const std::pair<const char *, const char *> kinds[] = {
        {"Canonical", ""},         {"Nobreak", "<noBreak>"}, {"Compat", "<compat>"},   {"Super", "<super>"},
        {"Fraction", "<fraction>"}, {"Sub", "<sub>"},         {"Font", "<font>"},       {"Circle", "<circle>"},
        {"Wide", "<wide>"},         {"Vertical", "<vertical>"}, {"Square", "<square>"}, {"Isolated", "<isolated>"},
        {"Final", "<final>"},       {"Initial", "<initial>"}, {"Medial", "<medial>"},   {"Small", "<small>"},
        {"Narrow", "<narrow>"}};
    std::vector<int> prefix(kCodeSpace, -1);
    std::vector<std::vector<uint32_t>> decomp(kCodeSpace);
    for (const auto &[folder, tag] : kinds) {
        int p = indexOf(kDecompPrefixes, tag);
        for (auto &[c, to] : ucd::mappingList(dirRanges, std::string("Decomposition_Mapping/") + folder)) {
            if (prefix[c] >= 0) die("two decompositions for " + hexName(c));
            prefix[c] = p;
            decomp[c] = to;
        }
    }
    std::map<uint32_t, std::string> names = ucd::nameList(dirRanges);
    size_t count = 0, otherCategory = 0, otherMirrored = 0;
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        Char &ch = chars[c];
        if (cat[c] < 0) die("no category in the range lists for " + hexName(c));
        auto name = names.find(c);
        if (ch.assigned) {
            if (c < 0xAC00 || c > 0xD7A3) {  // Hangul syllables decompose by rule
                if (ch.decompPrefix != prefix[c] || ch.decomp != decomp[c])
                    die("the range lists decompose " + hexName(c) + " otherwise");
            }
            if (!ch.name.empty() && (name == names.end() || name->second != ch.name))
                die("the range lists name " + hexName(c) + " otherwise");
            otherCategory += ch.category != cat[c];
            otherMirrored += ch.mirrored != mirrored[c];
            ch.category = cat[c];
            ch.mirrored = mirrored[c];
            continue;
        }
        if (cat[c] == 0) continue;  // unassigned in both
        added[c] = 1;
        ++count;
        ch.assigned = true;
        ch.category = cat[c];
        ch.mirrored = mirrored[c];
        ch.decompPrefix = prefix[c];
        ch.decomp = decomp[c];
        if (name == names.end()) continue;
        ch.name = name->second;
        for (size_t p = 1; p < std::size(kGeneratedPrefixes); ++p) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%04X", c);
            if (ch.name == std::string(kGeneratedPrefixes[p]) + hex) {
                ch.generatedPrefix = static_cast<int>(p);
                ch.name.clear();
            }
        }
    }
    // Widths are not in the range lists either; readWidths lays the release's over all code points.
    // Emoji shown as emoji (but the regional indicators, which pair into flags) and ideographs are
    // wide: the rule must hold for every character the JSON form has, and gives the new ones a
    // width the release's lists must then confirm.
    int wide = indexOf(kWidthNames, "W");
    std::vector<char> regional(kCodeSpace);
    for (uint32_t c : readRanges(dirRanges, "Binary_Property/Regional_Indicator")) regional[c] = 1;
    for (const char *property : {"Emoji_Presentation", "Ideographic"}) {
        for (uint32_t c : readRanges(dirRanges, std::string("Binary_Property/") + property)) {
            if (regional[c]) continue;
            if (added[c]) chars[c].width = wide;
            else if (chars[c].width != wide) die(std::string(property) + " " + hexName(c) + " is not wide");
        }
    }
    std::cerr << "gen_chardb: " << count << " characters from the range lists alone; for the others they change "
              << otherCategory << " categories and " << otherMirrored << " mirrorings\n";
}

// The release's East Asian widths, for every code point: the JSON form may keep an older width,
// and the rule above is only a guess for the characters it leaves out (some new characters are
// wide by neither property). The widths must confirm the rule, which also proves they read right.
void readWidths() {
    std::vector<std::string> width = ucd::eastAsianWidths(dirWidths);
    int wide = indexOf(kWidthNames, "W");
    size_t otherJson = 0, otherAdded = 0;
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        int v = indexOf(kWidthNames, width[c]);
        if (added[c] && chars[c].width == wide && v != wide) die("the release's widths make " + hexName(c) + " not wide");
        if (chars[c].width != v) ++(added[c] ? otherAdded : otherJson);
        chars[c].width = v;
    }
    std::cerr << "gen_chardb: the release's widths change " << otherJson << " widths of the JSON form and "
              << otherAdded << " of the characters from the range lists alone\n";
}

// Quick-check values of the characters only the range lists assign, by the rules that give
// them: a decomposition makes a character not in its decomposed forms; a full composition
// exclusion (or, for the compatibility forms, a compatibility mapping anywhere in its full
// decomposition) makes it not in the composed forms; a character that is the second of a composing
// pair, or decomposes to one that starts with such a character, may be. The rules
// must give every other character (but the Hangul syllables and jamo, which compose by rule)
// the values the JSON form lists.
void addedQuickCheck() {
    std::vector<char> excluded(kCodeSpace), second(kCodeSpace);
    for (uint32_t c : readRanges(dirRanges, "Binary_Property/Full_Composition_Exclusion")) excluded[c] = 1;
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        const Char &ch = chars[c];
        if (ch.decompPrefix == 0 && ch.decomp.size() == 2 && !excluded[c]) second[ch.decomp[1]] = 1;
    }
    // A compatibility mapping anywhere in the full decomposition.
    std::vector<signed char> compat(kCodeSpace, -1);
    auto hasCompat = [&](auto &&self, uint32_t c) -> bool {
        if (compat[c] < 0) {
            const Char &ch = chars[c];
            bool any = ch.decompPrefix > 0;
            for (uint32_t d : ch.decomp)
                if (ch.decompPrefix == 0 && !any) any = self(self, d);
            compat[c] = any;
        }
        return compat[c];
    };
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        const Char &ch = chars[c];
        // A character whose canonical decomposition starts with such a second one may combine too.
        uint32_t lead = c;
        while (chars[lead].decompPrefix == 0) lead = chars[lead].decomp[0];
        bool combines = second[lead];
        int q = 0;
        if (ch.decompPrefix == 0) q |= 2 << 0;
        if (ch.decompPrefix >= 0) q |= 2 << 2;
        if (excluded[c]) q |= 2 << 4;
        else if (combines) q |= 1 << 4;
        if (excluded[c] || hasCompat(hasCompat, c)) q |= 2 << 6;
        else if (combines) q |= 1 << 6;
        bool hangul = (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x1161 && c <= 0x1175) || (c >= 0x11A8 && c <= 0x11C2);
        if (added[c]) chars[c].quick = q;
        else if (!hangul && ch.quick != q) die("the quick-check rules do not hold for " + hexName(c));
    }
}

// The grapheme properties of every character come from the range lists: the JSON form keeps
// the values of an older release for some of them (Extended_Pictographic of hundreds of
// unassigned code points, a break class or two), and segmentation must follow the release the
// module reports. Each code point must be in exactly one list of each property.
void rangeGraphemeProps() {
    std::vector<int> gcb(kCodeSpace, -1), incb(kCodeSpace, -1);
    auto fill = [&](std::vector<int> &to, const char *folder, size_t v, const char *name) {
        std::string rel = std::string(folder) + "/" + name;
        if (!hasRanges(dirRanges, rel)) die(dirRanges + ": no list " + rel);
        for (uint32_t c : readRanges(dirRanges, rel)) {
            if (to[c] >= 0) die(hexName(c) + " is in two lists of " + folder);
            to[c] = static_cast<int>(v);
        }
    };
    for (size_t v = 0; v < std::size(kGraphemeBreakNames); ++v)
        fill(gcb, "Grapheme_Cluster_Break", v, kGraphemeBreakNames[v]);
    for (size_t v = 0; v < std::size(kConjunctBreakNames); ++v)
        fill(incb, "Indic_Conjunct_Break", v, kConjunctBreakNames[v]);
    std::vector<char> pict(kCodeSpace);
    for (uint32_t c : readRanges(dirRanges, "Binary_Property/Extended_Pictographic")) pict[c] = 1;
    size_t otherBreak = 0, otherConjunct = 0, otherPict = 0;
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        if (gcb[c] < 0 || incb[c] < 0) die("no grapheme break or conjunct break in the range lists for " + hexName(c));
        Char &ch = chars[c];
        if (!added[c]) {
            otherBreak += ch.gcb != gcb[c];
            otherConjunct += ch.incb != incb[c];
            otherPict += ch.pict != pict[c];
        }
        ch.gcb = gcb[c];
        ch.incb = incb[c];
        ch.pict = pict[c];
    }
    std::cerr << "gen_chardb: for the characters of the JSON form the range lists change " << otherBreak
              << " grapheme breaks, " << otherConjunct << " conjunct breaks and " << otherPict
              << " pictographic flags\n";
}


// Every character the release assigns must be in the tables.
void checkAssigned() {
    std::vector<char> unassigned(kCodeSpace);
    for (uint32_t c : readRanges(dirRanges, "General_Category/Unassigned")) unassigned[c] = 1;
    for (uint32_t c = 0; c < kCodeSpace; ++c)
        if (!unassigned[c] && (!chars[c].assigned || chars[c].category == 0 || chars[c].category == 17))
            die(hexName(c) + " is assigned in the release but not in the tables");
}

// ---- output helpers ----------------------------------------------------------------

std::ostringstream out;

template <typename T>
void emitArray(const char *decl, const std::vector<T> &v, int perLine = 16) {
    out << decl << " = {";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i % perLine == 0) out << "\n    ";
        out << +v[i] << ",";
        if ((i + 1) % perLine && i + 1 < v.size()) out << " ";
    }
    out << "\n};\n\n";
}

std::string quote(const std::string &s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

// Splits `values` (one per code point) into blocks of 1 << shift, shares identical blocks, and
// returns the block number per block position; the distinct blocks are appended to `data`.
template <typename T>
std::vector<uint32_t> twoLevel(const std::vector<T> &values, int shift, std::vector<T> *data) {
    size_t size = size_t{1} << shift;
    std::map<std::vector<T>, uint32_t> seen;
    std::vector<uint32_t> index;
    for (size_t i = 0; i < values.size(); i += size) {
        std::vector<T> block(values.begin() + i, values.begin() + i + size);
        auto it = seen.find(block);
        if (it == seen.end()) {
            it = seen.emplace(block, static_cast<uint32_t>(seen.size())).first;
            data->insert(data->end(), block.begin(), block.end());
        }
        index.push_back(it->second);
    }
    return index;
}

// ---- property records --------------------------------------------------------------

// Numbers distinct records in the order they are first met; Id is the width of a number.
template <typename Id>
struct RecordSet {
    std::map<std::vector<int>, Id> ids;
    std::vector<std::vector<int>> records;
    Id idOf(const std::vector<int> &r) {
        auto it = ids.find(r);
        if (it != ids.end()) return it->second;
        if (records.size() > std::numeric_limits<Id>::max()) die("too many distinct records");
        ids.emplace(r, static_cast<Id>(records.size()));
        records.push_back(r);
        return static_cast<Id>(records.size() - 1);
    }
};

void emitRecords() {
    RecordSet<uint16_t> set;
    auto idOf = [&](const std::vector<int> &r) { return set.idOf(r); };
    const auto &records = set.records;
    idOf(std::vector<int>(9, 0));
    std::vector<uint16_t> recOf(kCodeSpace);
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        const Char &ch = chars[c];
        recOf[c] = idOf({ch.category, ch.combining, ch.bidi, ch.mirrored, ch.width, ch.quick, ch.gcb, ch.incb, ch.pict});
    }
    out << "const PropRecord kPropRecords[] = {\n";
    for (const auto &r : records) {
        out << "    {";
        for (size_t i = 0; i < r.size(); ++i) out << r[i] << (i + 1 < r.size() ? ", " : "");
        out << "},\n";
    }
    out << "};\n\n";
    std::vector<uint16_t> data;
    std::vector<uint32_t> index = twoLevel(recOf, 7, &data);
    emitArray("const uint16_t kPropIndex1[0x110000 >> kPropShift]", std::vector<uint16_t>(index.begin(), index.end()));
    emitArray("const uint16_t kPropIndex2[]", data);
    std::cerr << "gen_chardb: " << records.size() << " property records\n";
}

// A block's folder in the range lists writes its name as a property value: words joined by
// underscores, hyphens as underscores too, and every word capitalised. So a block the JSON
// form has keeps the name it has there (the two must match loosely: case, spaces, hyphens and
// underscores aside), and a block new in the range lists gets its words back with the small
// ones ("and", "for", "of") in lower case, as the database writes them.
std::string looseName(const std::string &name) {
    std::string out;
    for (char c : name)
        if (c != ' ' && c != '_' && c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string blockName(const std::string &folder) {
    std::string name = folder;
    std::replace(name.begin(), name.end(), '_', ' ');
    for (const char *word : {" And ", " For ", " Of "})
        for (size_t at; (at = name.find(word)) != std::string::npos;)
            name[at + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[at + 1])));
    return name;
}

// The first code points of the blocks (emitBlocks): generated-name ranges end at them.
std::set<uint32_t> blockFirsts;

void emitBlocks() {
    Json data = ucd::load(dir, "Blocks");
    std::map<uint32_t, std::pair<uint32_t, std::string>> blocks;  // first -> last, name
    for (const Json &r : data.array()) {
        auto [a, b] = ucd::range(r);
        blocks[a] = {b, r.at("block").str()};
    }
    // Blocks the JSON form lacks come from the range lists (the folder names, see blockName).
    for (const auto &entry : std::filesystem::directory_iterator(dirRanges + "/Block")) {
        std::string folder = entry.path().filename().string();
        if (!entry.is_directory() || folder == "No_Block") continue;
        std::vector<uint32_t> cps = readRanges(dirRanges, "Block/" + folder);
        if (cps.empty() || cps.back() - cps.front() + 1 != cps.size()) die("block " + folder + " is not one range");
        auto next = blocks.upper_bound(cps.front());
        if (next != blocks.begin() && std::prev(next)->second.first >= cps.front()) {
            if (std::prev(next)->first != cps.front() || std::prev(next)->second.first != cps.back())
                die("block " + folder + " has other bounds in the JSON form");
            if (looseName(std::prev(next)->second.second) != looseName(folder))
                die("block " + folder + " is " + std::prev(next)->second.second + " in the JSON form");
            continue;
        }
        if (next != blocks.end() && next->first <= cps.back()) die("block " + folder + " overlaps another");
        blocks[cps.front()] = {cps.back(), blockName(folder)};
    }
    std::vector<std::string> names;
    out << "const BlockRecord kBlocks[] = {\n";
    int n = 0;
    for (const auto &[a, block] : blocks) {
        blockFirsts.insert(a);
        names.push_back(block.second);
        out << "    {0x" << std::hex << a << ", 0x" << block.first << std::dec << ", " << n++ << "},\n";
    }
    out << "};\nconst int kBlockCount = " << n << ";\nconst char *const kBlockNames[] = {\n";
    for (const auto &s : names) out << "    " << quote(s) << ",\n";
    out << "};\n\n";
}

// ---- normalization -----------------------------------------------------------------

void emitDecompositions() {
    std::vector<uint32_t> data{0};
    std::vector<uint16_t> pos(kCodeSpace);
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        const Char &ch = chars[c];
        if (ch.decompPrefix < 0) continue;
        if (data.size() > 0xFFFF) die("decomposition data too large for 16-bit positions");
        pos[c] = static_cast<uint16_t>(data.size());
        data.push_back(static_cast<uint32_t>(ch.decomp.size()) << 8 | static_cast<uint32_t>(ch.decompPrefix));
        data.insert(data.end(), ch.decomp.begin(), ch.decomp.end());
    }
    std::vector<uint16_t> index2;
    std::vector<uint32_t> index1 = twoLevel(pos, 7, &index2);
    if (*std::max_element(index1.begin(), index1.end()) > 0xFF) die("too many decomposition blocks");
    emitArray("const uint32_t kDecompData[]", data, 8);
    emitArray("const uint8_t kDecompIndex1[0x110000 >> kDecompShift]", std::vector<uint8_t>(index1.begin(), index1.end()));
    emitArray("const uint16_t kDecompIndex2[]", index2);
}

// Consecutive runs of the sorted code points become ranges; returns code point -> index.
std::map<uint32_t, int> emitRanges(const char *name, const std::set<uint32_t> &cps) {
    std::map<uint32_t, int> idx;
    out << "const CompRange " << name << "[] = {\n";
    int n = 0;
    for (auto it = cps.begin(); it != cps.end();) {
        uint32_t first = *it, last = first;
        int base = n;
        idx[first] = n++;
        ++it;
        while (it != cps.end() && *it == last + 1) {
            last = *it;
            idx[*it] = n++;
            ++it;
        }
        out << "    {0x" << std::hex << first << std::dec << ", " << (last - first) << ", " << base << "},\n";
    }
    out << "    {0x7FFFFFFF, 0, 0},\n};\n\n";
    return idx;
}

void emitComposition() {
    std::set<uint32_t> excluded = compositionExcluded();
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> pairs;
    std::set<uint32_t> firsts, lasts;
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        const Char &ch = chars[c];
        if (ch.decompPrefix != 0 || ch.decomp.size() != 2 || excluded.count(c)) continue;
        pairs[{ch.decomp[0], ch.decomp[1]}] = c;
        firsts.insert(ch.decomp[0]);
        lasts.insert(ch.decomp[1]);
    }
    std::map<uint32_t, int> fi = emitRanges("kCompFirst", firsts);
    std::map<uint32_t, int> li = emitRanges("kCompLast", lasts);
    size_t nl = lasts.size();
    std::vector<uint32_t> table(firsts.size() * nl);
    table.resize((table.size() + 3) / 4 * 4);
    for (const auto &[p, c] : pairs) table[static_cast<size_t>(fi[p.first]) * nl + static_cast<size_t>(li[p.second])] = c;
    std::vector<uint32_t> data;
    std::vector<uint32_t> index = twoLevel(table, 2, &data);
    if (*std::max_element(index.begin(), index.end()) > 0xFFFF) die("pair table too large");
    out << "const int kCompLastCount = " << nl << ";\n\n";
    emitArray("const uint16_t kPairIndex[]", std::vector<uint16_t>(index.begin(), index.end()));
    emitArray("const uint32_t kPairData[]", data, 8);
    std::cerr << "gen_chardb: " << firsts.size() << " first and " << nl << " last characters\n";
}

// ---- 3.2.0 view --------------------------------------------------------------------

// The default bidirectional classes of the code points unassigned in 3.2.0 (cat and bidi: that
// edition's category and class numbers, -1 where it lists none). The 3.2.0 edition gives classes
// for assigned characters only, so the defaults are derived from its blocks: a block written
// right to left keeps its unassigned places for its own direction. An unassigned code point
// takes R or AL when every strong character (L, R or AL) of its block has that class, or when
// the nearest strong characters of its block on both sides do; everything else takes L. So a
// gap inside a right-to-left run of a mixed block follows the run, and a single right-to-left
// mark among left-to-right punctuation claims nothing.
std::vector<int> defaults320(const std::vector<int> &cat, const std::vector<int> &bidi) {
    const int L = indexOf(kBidiNames, "L"), R = indexOf(kBidiNames, "R"), AL = indexOf(kBidiNames, "AL");
    auto assigned = [&](uint32_t c) { return cat[c] > 0 && cat[c] != 17; };
    auto strong = [&](uint32_t c) { return assigned(c) && (bidi[c] == L || bidi[c] == R || bidi[c] == AL); };
    auto rtl = [&](int v) { return v == R || v == AL; };
    std::vector<int> defaults(kCodeSpace, L);
    std::vector<std::string> blocks;
    for (const auto &entry : std::filesystem::directory_iterator(dir320 + "/Block"))
        if (entry.is_directory()) blocks.push_back(entry.path().filename().string());
    if (blocks.empty()) die(dir320 + ": no blocks");
    for (const std::string &block : blocks) {
        std::vector<uint32_t> cps = readRanges(dir320, "Block/" + block);
        int uniform = -1;  // the class of all the block's strong characters, -2 when they differ
        std::vector<int> after(cps.size(), -1);  // class of the nearest strong character after
        int next = -1;
        for (size_t i = cps.size(); i-- > 0;) {
            after[i] = next;
            if (!strong(cps[i])) continue;
            next = bidi[cps[i]];
            uniform = uniform == -1 || uniform == next ? next : -2;
        }
        int before = -1;
        for (size_t i = 0; i < cps.size(); ++i) {
            uint32_t c = cps[i];
            if (strong(c)) before = bidi[c];
            if (assigned(c)) continue;
            if (rtl(uniform)) defaults[c] = uniform;
            else if (rtl(before) && before == after[i]) defaults[c] = before;
        }
    }
    return defaults;
}

void emit320() {
    std::vector<int> cat(kCodeSpace, -1), bidi(kCodeSpace, -1), mirrored(kCodeSpace, 0);
    for (const auto &[longName, shortName] : valueAliases("gc")) {
        if (shortName.size() != 2 || shortName == "LC") continue;  // groups such as L or LC
        if (!hasRanges(dir320, "General_Category/" + longName)) continue;
        int v = indexOf(kCategoryNames, shortName);
        for (uint32_t c : readRanges(dir320, "General_Category/" + longName)) cat[c] = v;
    }
    for (const auto &[longName, shortName] : valueAliases("bc")) {
        if (!hasRanges(dir320, "Bidi_Class/" + longName)) continue;
        int v = indexOf(kBidiNames, shortName);
        for (uint32_t c : readRanges(dir320, "Bidi_Class/" + longName)) bidi[c] = v;
    }
    for (uint32_t c : readRanges(dir320, "Binary_Property/Bidi_Mirrored")) mirrored[c] = 1;
    std::vector<int> defaults = defaults320(cat, bidi);
    int changedDefaults = 0;

    RecordSet<uint8_t> set;
    auto idOf = [&](const std::vector<int> &r) { return set.idOf(r); };
    const auto &records = set.records;
    const std::vector<int> same{0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    idOf(same);
    std::vector<uint8_t> recOf(kCodeSpace);
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        const Char &ch = chars[c];
        int oldCat = cat[c] < 0 ? 0 : cat[c];
        std::vector<int> r = same;
        if (oldCat == 0 || oldCat == 17) {
            if (ch.category != 0 && ch.category != 17) {
                r[1] = 0;  // added after 3.2.0
            } else if (defaults[c] != ch.bidi) {  // unassigned in both, with another default then
                r[0] = defaults[c];
                ++changedDefaults;
            }
        } else {
            if (oldCat != ch.category) r[1] = oldCat;
            if (bidi[c] >= 0 && bidi[c] != ch.bidi) r[0] = bidi[c];
            if (mirrored[c] != ch.mirrored) r[3] = mirrored[c];
        }
        recOf[c] = idOf(r);
    }
    out << "const ChangeRecord kChange320[] = {\n";
    for (const auto &r : records) {
        out << "    {";
        for (int v : r) out << v << ", ";
        out << "0.0},\n";
    }
    out << "};\n\n";
    std::vector<uint8_t> data;
    std::vector<uint32_t> index = twoLevel(recOf, 8, &data);
    if (*std::max_element(index.begin(), index.end()) > 0xFF) die("too many 3.2.0 change blocks");
    emitArray("const uint8_t kChange320Index1[0x110000 >> 8]", std::vector<uint8_t>(index.begin(), index.end()));
    emitArray("const uint8_t kChange320Data[]", data);
    std::cerr << "gen_chardb: " << records.size() << " 3.2.0 change records, " << changedDefaults
              << " unassigned code points with another default class in 3.2.0\n";

    // Corrections made after 3.2.0: the 3.2.0 view keeps the original mapping.
    Json corr = ucd::load(dir, "NormalizationCorrections");
    out << "const NormChange kNormChange320[] = {\n";
    int n = 0;
    for (const Json &r : corr.array()) {
        std::string v = r.at("unicodeVersion").str();
        int major = std::stoi(v), minor = std::stoi(v.substr(v.find('.') + 1));
        if (major < 3 || (major == 3 && minor <= 2)) continue;
        out << "    {0x" << std::hex << ucd::cp(r.at("codepoint").str()) << ", 0x" << ucd::cp(r.at("original").str())
            << std::dec << "},\n";
        ++n;
    }
    out << "};\nconst int kNormChange320Count = " << n << ";\n\n";
}

// ---- names -------------------------------------------------------------------------

struct Node {
    bool final = false;
    std::vector<std::pair<std::string, int>> edges;  // label, target
};

std::vector<Node> nodes;

int newNode() {
    nodes.emplace_back();
    return static_cast<int>(nodes.size() - 1);
}

void insertWord(const std::string &w) {
    int n = 0;
    for (char c : w) {
        int next = -1;
        for (auto &e : nodes[n].edges)
            if (e.first[0] == c) next = e.second;
        if (next < 0) {
            next = newNode();
            nodes[n].edges.emplace_back(std::string(1, c), next);
        }
        n = next;
    }
    if (nodes[n].final) die("duplicate name " + w);
    nodes[n].final = true;
}

// Shares equal subtrees: returns the canonical node of n.
std::map<std::string, int> canonicalOf;
std::vector<int> canon;
int minimize(int n) {
    if (canon[n] >= 0) return canon[n];
    std::string key = nodes[n].final ? "1" : "0";
    for (auto &e : nodes[n].edges) {
        e.second = minimize(e.second);
        key += e.first + ":" + std::to_string(e.second) + ",";
    }
    auto it = canonicalOf.emplace(key, n).first;
    return canon[n] = it->second;
}

// At least minWidth bytes: trailing zero groups keep an encoding from shrinking, so that the
// graph layout only ever grows and settles.
// The nodes reachable from root in reverse postorder: every edge points forward.
std::vector<int> forwardOrder(int root) {
    std::vector<char> seen(nodes.size());
    std::vector<int> post;
    auto dfs = [&](auto &&self, int n) -> void {
        if (seen[n]) return;
        seen[n] = 1;
        for (auto &e : nodes[n].edges) self(self, e.second);
        post.push_back(n);
    };
    dfs(dfs, root);
    return std::vector<int>(post.rbegin(), post.rend());
}

std::vector<uint8_t> varint(uint64_t v, size_t minWidth = 1) {
    std::vector<uint8_t> b;
    do {
        b.push_back(static_cast<uint8_t>(v & 0x7F));
        v >>= 7;
    } while (v || b.size() < minWidth);
    for (size_t i = 0; i + 1 < b.size(); ++i) b[i] |= 0x80;
    return b;
}

void emitNames() {
    // The words: every name that is not generated, then the aliases and the named sequences.
    Json derived = ucd::load(dir, "extracted/DerivedName");
    for (const Json &r : derived.array()) {
        std::string n = r.at("name").str();
        if (n.empty() || n.back() != '*') continue;
        int prefix = indexOf(kGeneratedPrefixes, n.substr(0, n.size() - 1));
        auto [a, b] = ucd::range(r);
        for (uint32_t c = a; c <= b; ++c) chars[c].generatedPrefix = prefix;
    }
    for (uint32_t c = 0xAC00; c <= 0xD7A3; ++c) chars[c].generatedPrefix = 0;
    std::vector<std::pair<std::string, uint32_t>> words;
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        Char &ch = chars[c];
        if (ch.generatedPrefix >= 0 || ch.name.empty()) continue;
        words.emplace_back(ch.name, c);
    }
    // Aliases: the JSON form's, in its order, and those the range lists add, after the others
    // of their character. Aliases are never withdrawn, so every one of the JSON form must be there.
    std::vector<std::pair<uint32_t, std::string>> aliasList;
    std::set<std::pair<uint32_t, std::string>> rangeAliases, jsonAliases;
    for (const char *type : {"Correction", "Control", "Alternate", "Figment", "Abbreviation"})
        for (const auto &[c, names] : ucd::aliasList(dirRanges, type))
            for (const std::string &n : names) rangeAliases.emplace(c, n);
    Json aliases = ucd::load(dir, "NameAliases");
    for (const Json &r : aliases.array()) {
        aliasList.emplace_back(ucd::cp(r.at("codepoint").str()), r.at("alias").str());
        jsonAliases.insert(aliasList.back());
        if (!rangeAliases.count(aliasList.back())) die("the range lists lack the alias " + aliasList.back().second);
    }
    for (const auto &a : rangeAliases)
        if (!jsonAliases.count(a)) aliasList.push_back(a);
    std::stable_sort(aliasList.begin(), aliasList.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<uint32_t> aliasTargets;
    for (const auto &[c, n] : aliasList) {
        words.emplace_back(n, kAliasBase + static_cast<uint32_t>(aliasTargets.size()));
        aliasTargets.push_back(c);
    }
    if (kAliasBase + aliasTargets.size() > kNamedSeqBase) die("too many aliases");
    Json seqs = ucd::load(dir, "NamedSequences");
    std::vector<std::vector<uint32_t>> sequences;
    for (const Json &r : seqs.array()) {
        std::vector<uint32_t> s = ucd::cps(r.at("codepointSequence"));
        if (s.size() > 4) die("named sequence longer than 4");
        for (uint32_t c : s)
            if (c > 0xFFFF) die("named sequence outside the BMP");
        words.emplace_back(r.at("name").str(), kNamedSeqBase + static_cast<uint32_t>(sequences.size()));
        sequences.push_back(s);
    }
    std::sort(words.begin(), words.end());

    // Trie, shared subtrees, then chains of single-edge nodes folded into long labels.
    nodes.clear();
    newNode();
    for (const auto &w : words) insertWord(w.first);
    canon.assign(nodes.size(), -1);
    int root = minimize(0);
    std::vector<int> indegree(nodes.size());
    std::vector<int> order = forwardOrder(root);
    for (int n : order)
        for (auto &e : nodes[n].edges) indegree[e.second]++;
    for (int n : order) {
        for (auto &e : nodes[n].edges) {
            while (true) {
                const Node &t = nodes[e.second];
                if (t.final || t.edges.size() != 1 || indegree[e.second] != 1 ||
                    e.first.size() + t.edges[0].first.size() > 255)
                    break;
                e.first += t.edges[0].first;
                e.second = t.edges[0].second;
            }
        }
    }
    std::vector<int> live = forwardOrder(root);  // the nodes left after folding
    std::vector<uint64_t> count(nodes.size());
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
        Node &n = nodes[*it];
        count[*it] = n.final;
        for (auto &e : n.edges) count[*it] += count[e.second];
    }
    std::vector<int> rank(nodes.size(), -1);
    for (size_t i = 0; i < live.size(); ++i) rank[live[i]] = static_cast<int>(i);
    for (int n : live)
        std::stable_sort(nodes[n].edges.begin(), nodes[n].edges.end(),
                         [&](const auto &a, const auto &b) { return rank[a.second] < rank[b.second]; });

    // Layout, from the last node back: every target is placed already, so each delta is known
    // except the first edge's, which depends on the node's own size (a few tries settle it).
    // rev[n]: distance from node n's start to the end of the graph.
    std::vector<uint64_t> rev(nodes.size());
    std::vector<std::vector<uint8_t>> encoded(nodes.size());
    uint64_t placed = 0;
    for (auto it = live.rbegin(); it != live.rend(); ++it) {
        int n = *it;
        const auto &edges = nodes[n].edges;
        std::vector<uint8_t> header = varint(count[n] << 1 | (nodes[n].final ? 1 : 0));
        std::vector<uint8_t> body;
        if (edges.empty()) {
            body.push_back(0);
        } else {
            std::vector<uint8_t> rest;  // the edges after the first edge's number
            for (size_t i = 0; i < edges.size(); ++i) {
                bool single = edges[i].first.size() == 1;
                uint64_t flags = (single ? 2 : 0) | (i + 1 == edges.size() ? 1 : 0);
                if (i > 0) {
                    uint64_t prev = rev[edges[i - 1].second], cur = rev[edges[i].second];
                    if (cur > prev) die("graph edges out of order");
                    std::vector<uint8_t> e = varint((prev - cur) << 2 | flags);
                    rest.insert(rest.end(), e.begin(), e.end());
                }
                if (!single) rest.push_back(static_cast<uint8_t>(edges[i].first.size()));
                rest.insert(rest.end(), edges[i].first.begin(), edges[i].first.end());
            }
            uint64_t flags0 = (edges[0].first.size() == 1 ? 2 : 0) | (edges.size() == 1 ? 1 : 0);
            for (size_t width = 1;; ++width) {
                // offset(target) - offset(first edge) = placed + body size - rev(target)
                uint64_t bodySize = width + rest.size();
                uint64_t delta = placed + bodySize - rev[edges[0].second];
                std::vector<uint8_t> e = varint(delta << 2 | flags0, width);
                if (e.size() != width) continue;
                body = e;
                body.insert(body.end(), rest.begin(), rest.end());
                break;
            }
        }
        encoded[n] = header;
        encoded[n].insert(encoded[n].end(), body.begin(), body.end());
        placed += encoded[n].size();
        rev[n] = placed;
    }
    std::vector<uint8_t> graph;
    for (int n : live) graph.insert(graph.end(), encoded[n].begin(), encoded[n].end());

    // Word positions: the walk a lookup makes, adding the counts of the edges passed over.
    size_t total = count[root];
    if (total != words.size() || total >= 0xFFFF) die("word count mismatch or too many words");
    std::vector<uint32_t> posToCode(total);
    std::vector<uint16_t> codeToPos(kCodeSpace, static_cast<uint16_t>(total));
    for (const auto &[w, c] : words) {
        int n = root;
        uint64_t p = 0;
        size_t i = 0;
        while (i < w.size()) {
            if (nodes[n].final) ++p;
            bool found = false;
            for (auto &e : nodes[n].edges) {
                if (w.compare(i, e.first.size(), e.first) == 0) {
                    i += e.first.size();
                    n = e.second;
                    found = true;
                    break;
                }
                p += count[e.second];
            }
            if (!found) die("word not found in its own graph: " + w);
        }
        posToCode[p] = c;
        codeToPos[c] = static_cast<uint16_t>(p);
    }
    std::vector<uint16_t> index2;
    std::vector<uint32_t> index1 = twoLevel(codeToPos, 8, &index2);
    if (*std::max_element(index1.begin(), index1.end()) > 0xFF) die("too many name blocks");
    emitArray("const uint8_t kNameGraph[]", graph, 24);
    out << "const uint32_t kNameCount = " << total << ";\n\n";
    emitArray("const uint32_t kNamePosToCode[]", posToCode, 8);
    emitArray("const uint8_t kNameIndex1[0x110000 >> 8]", std::vector<uint8_t>(index1.begin(), index1.end()));
    emitArray("const uint16_t kNameIndex2[]", index2);
    emitArray("const uint32_t kAliasTargets[]", aliasTargets, 8);
    out << "const int kAliasCount = " << aliasTargets.size() << ";\n\n";
    out << "const NamedSeq kNamedSeqs[] = {\n";
    for (const auto &s : sequences) {
        out << "    {" << s.size() << ", {";
        for (size_t i = 0; i < 4; ++i) out << "0x" << std::hex << (i < s.size() ? s[i] : 0) << std::dec << (i < 3 ? ", " : "");
        out << "}},\n";
    }
    out << "};\nconst int kNamedSeqCount = " << sequences.size() << ";\n\n";

    // Generated-name ranges: maximal runs of one prefix within a block.
    out << "const GeneratedRange kGeneratedRanges[] = {\n";
    int ranges = 0;
    for (uint32_t c = 0; c < kCodeSpace;) {
        int p = chars[c].generatedPrefix;
        if (p < 0) {
            ++c;
            continue;
        }
        uint32_t first = c;
        while (c < kCodeSpace && chars[c].generatedPrefix == p && (c == first || !blockFirsts.count(c))) ++c;
        out << "    {0x" << std::hex << first << ", 0x" << c - 1 << std::dec << ", " << p << "},\n";
        ++ranges;
    }
    out << "};\nconst int kGeneratedRangeCount = " << ranges << ";\n\n";

    // Jamo short names by index within each of the three series.
    Json jamo = ucd::load(dir, "Jamo");
    auto jamoName = [&](uint32_t c) -> std::string {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", c);
        const Json *j = jamo.find(hex);
        return j ? j->str() : std::string();  // the JSON form leaves out the empty name of U+110B
    };
    out << "const char *const kJamoNames[28][3] = {\n";
    for (uint32_t i = 0; i < 28; ++i) {
        out << "    {" << quote(i < 19 ? jamoName(0x1100 + i) : "") << ", " << quote(i < 21 ? jamoName(0x1161 + i) : "")
            << ", " << quote(i ? jamoName(0x11A7 + i) : "") << "},\n";
    }
    out << "};\n\n";
    std::cerr << "gen_chardb: " << total << " words, graph of " << graph.size() << " bytes\n";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) die("usage: gen_chardb <ucd-dir> <ucd-3.2.0-dir> <ucd-range-list-dir> <east-asian-width-dir>");
    dir = argv[1];
    dir320 = argv[2];
    dirRanges = argv[3];
    dirWidths = argv[4];
    Json props = ucd::load(dir, "PropertyValueAliases");  // fails early on a wrong folder
    (void)props;
    readUnicodeData();
    readDefaults();
    readAdded();
    readWidths();
    readQuickCheck();
    addedQuickCheck();
    readGraphemeProps();
    rangeGraphemeProps();
    checkAssigned();
    // The tables report the release of the range lists, whose values they carry.
    std::string version = ucd::rangeEditionVersion(dirRanges);
    out << "// Generated by tools/gen_chardb.cpp from the Unicode Character Database " << versionOf(dir, "version")
        << " (JSON form) with the range lists of " << version << " and the East Asian widths of get-east-asian-width "
        << ucd::widthPackageVersion(dirWidths) << " laid over it, and its 3.2.0 edition. Do not edit.\n"
        << "// Rebuild: ./tools/setup.sh && cmake --build build --target chardb_regenerate\n\n"
        << "#include \"../../Modules/chardb/chardb_tables.h\"\n\nnamespace kv::chardb {\n\n"
        << "const char kUnidataVersion[] = " << quote(version) << ";\n\n";
    emitRecords();
    emitBlocks();
    emitDecompositions();
    emitComposition();
    emit320();
    emitNames();
    out << "}  // namespace kv::chardb\n";
    std::cout << out.str();
    return 0;
}
