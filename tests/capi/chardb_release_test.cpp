// tests/capi/chardb_release_test.cpp: the character tables against the range lists of the
// release they report, at every code point: what chardb answers (category, bidirectional class,
// mirroring, East Asian width, decomposition, name, aliases, block, grapheme properties, identifier properties)
// and what the core's character types hold (case and identifier flags, full case mappings).
// The range lists are the folder tools/setup.sh fetches; they carry these properties for every
// code point, so nothing here is sampled.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/unicode_ctype.h"
#include "test_support.h"
#include "ucd_ranges.h"
#include "ucd_widths.h"

namespace {

// One past U+10FFFF, the last code point, so it serves both as a loop bound and as the size of the
// tables indexed by code point.
constexpr uint32_t kCodeSpace = 0x110000;
const std::string kRelease = "18.0.0";
// Built from kRelease, which must stay defined above it: globals of one source file are
// initialised from top to bottom.
const std::string kLists = std::string(KV_UCD_DIR) + "/" + kRelease + "-ranges";
// The range lists have no East Asian widths; the release's come from their own package.
const std::string kWidths = std::string(KV_UCD_DIR) + "/" + kRelease + "-widths";

// Pads to at least four uppercase digits and grows beyond that: 0x41 gives "0041" and 0x1F600
// gives "1F600". The expected decomposition texts are built with it, so a change of format would
// break those comparisons too.
std::string hex(uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", c);
    return buf;
}

// One value per code point from the folders of a property (folder name -> value); a code
// point in no folder keeps "".
std::vector<std::string> byFolder(const std::string &property, const std::map<std::string, std::string> &values) {
    // The result is indexed by code point. If two folders named the same code point, the later
    // folder in the map's sorted order would win.
    std::vector<std::string> out(kCodeSpace);
    for (const auto &[folder, value] : values)
        for (uint32_t c : ucd::rangeList(kLists, property + "/" + folder)) out[c] = value;
    return out;
}

// Gives 1 for a listed code point and 0 otherwise, so an entry can be used directly as a
// condition.
std::vector<char> binary(const std::string &property) {
    std::vector<char> out(kCodeSpace);
    for (uint32_t c : ucd::rangeList(kLists, "Binary_Property/" + property)) out[c] = 1;
    return out;
}

// Case, spaces, hyphens and underscores aside, as block names are matched.
std::string loose(const std::string &name) {
    // For example, "No_Block" becomes "noblock". The cast to unsigned char is needed because
    // tolower is undefined for negative char values other than EOF.
    std::string out;
    for (char c : name)
        if (c != ' ' && c != '_' && c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Collects the differences of one property, reporting the first few of each.
struct Mismatches {
    std::map<std::string, int> count;
    // Equal values return before count is touched, so a property without differences gets no
    // entry. The first five differences are reported one by one and later ones just counted, which
    // keeps the output readable when a whole table is off. ADD_FAILURE does not stop the test.
    void check(const char *what, uint32_t c, const std::string &got, const std::string &want) {
        if (got == want) return;
        if (count[what]++ < 5) ADD_FAILURE() << what << " of U+" << hex(c) << ": " << got << ", the lists: " << want;
    }
};

// The module is imported once for the whole suite and shared through the static module_. The tests
// reach it through call, or directly where they need the result object itself.
class ChardbRelease : public ::testing::Test {
protected:
    // If the import fails, module_ stays null, and SetUp turns that into a failure of the test
    // before its body runs.
    static void SetUpTestSuite() {
        KvObject *path = KvSys_GetObject("path");
        KvObject *dir = KvUnicode_FromString(KV_EXT_DIR);
        KvList_Insert(path, 0, dir);
        Kv_DECREF(dir);
        module_ = KvImport_ImportModule("chardb");
    }
    static void TearDownTestSuite() { Kv_CLEAR(module_); }
    void SetUp() override { ASSERT_NE(module_, nullptr) << kvtest::pendingMessage(); }

    // f(chr(c), extra...) as text: str() of the result, or "<error>" when it raises.
    static std::string call(const char *function, uint32_t c, KvObject *extra = nullptr) {
        // An exception is turned into a text that no list contains, so it shows up as an ordinary
        // mismatch, and the error is cleared before the next call. The function is looked up by
        // name on each call.
        KvObject *f = KvObject_GetAttrString(module_, function);
        KvObject *ch = KvUnicode_FromOrdinal(c);
        // The null pointer ends the argument list, so a null extra cannot be passed on as an
        // argument; it selects the one-argument form.
        KvObject *r = extra ? KvObject_CallFunctionObjArgs(f, ch, extra, nullptr) : KvObject_CallOneArg(f, ch);
        Kv_DECREF(ch);
        Kv_DECREF(f);
        if (!r) {
            KvErr_Clear();
            return "<error>";
        }
        KvObject *s = KvObject_Str(r);
        Kv_DECREF(r);
        // The characters are copied into text before s is released, since the pointer belongs to
        // s.
        std::string text = s ? KvUnicode_AsUTF8(s) : "<error>";
        Kv_XDECREF(s);
        return text;
    }

    static KvObject *module_;
};

KvObject *ChardbRelease::module_ = nullptr;

TEST_F(ChardbRelease, ReportsTheReleaseAndItsUnassignedCount) {
    KvObject *v = KvObject_GetAttrString(module_, "unidata_version");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(KvUnicode_AsUTF8(v), kRelease.c_str());
    Kv_DECREF(v);
    EXPECT_EQ(ucd::rangeEditionVersion(kLists), kRelease);
    // The fixed number checked below matters as well as the comparison: a truncated list and an
    // equally wrong table could agree with each other, but not with 801723.
    size_t listed = ucd::rangeList(kLists, "General_Category/Unassigned").size(), tables = 0;
    for (uint32_t c = 0; c < kCodeSpace; ++c) tables += call("category", c) == "Cn";
    EXPECT_EQ(listed, 801723u);
    EXPECT_EQ(tables, listed);
}

// The expected values are first gathered into tables indexed by code point, then a single pass
// over the code space asks the module for each property and compares texts.
TEST_F(ChardbRelease, EveryCodePointHasTheReleasesProperties) {
    // Pairs the folder names with the short values the module returns. Unassigned code points have
    // a folder too, so an entry left empty means that the lists do not cover that code point.
    const std::vector<std::string> category = byFolder(
        "General_Category",
        {{"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"}, {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"},
         {"Other_Letter", "Lo"}, {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"},
         {"Decimal_Number", "Nd"}, {"Letter_Number", "Nl"}, {"Other_Number", "No"}, {"Connector_Punctuation", "Pc"},
         {"Dash_Punctuation", "Pd"}, {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"},
         {"Initial_Punctuation", "Pi"}, {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"},
         {"Math_Symbol", "Sm"}, {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"}, {"Other_Symbol", "So"},
         {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Control", "Cc"},
         {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"}, {"Unassigned", "Cn"}});
    // Needs its own map because the same folder name can stand for another value here:
    // Paragraph_Separator is "B" as a bidirectional class but "Zp" as a category.
    const std::vector<std::string> bidi = byFolder(
        "Bidi_Class",
        {{"Left_To_Right", "L"}, {"Right_To_Left", "R"}, {"Arabic_Letter", "AL"}, {"European_Number", "EN"},
         {"European_Separator", "ES"}, {"European_Terminator", "ET"}, {"Arabic_Number", "AN"},
         {"Common_Separator", "CS"}, {"Nonspacing_Mark", "NSM"}, {"Boundary_Neutral", "BN"},
         {"Paragraph_Separator", "B"}, {"Segment_Separator", "S"}, {"White_Space", "WS"}, {"Other_Neutral", "ON"},
         {"Left_To_Right_Embedding", "LRE"}, {"Left_To_Right_Override", "LRO"}, {"Right_To_Left_Embedding", "RLE"},
         {"Right_To_Left_Override", "RLO"}, {"Pop_Directional_Format", "PDF"}, {"Left_To_Right_Isolate", "LRI"},
         {"Right_To_Left_Isolate", "RLI"}, {"First_Strong_Isolate", "FSI"}, {"Pop_Directional_Isolate", "PDI"}});
    // For this property the module's values are spelled like the folders, so each name maps to
    // itself.
    std::map<std::string, std::string> same;
    for (const char *v : {"Other", "Prepend", "CR", "LF", "Control", "Extend", "Regional_Indicator", "SpacingMark", "L",
                          "V", "T", "LV", "LVT", "ZWJ"})
        same[v] = v;
    const std::vector<std::string> graphemeBreak = byFolder("Grapheme_Cluster_Break", same);
    const std::vector<std::string> conjunctBreak = byFolder(
        "Indic_Conjunct_Break", {{"None", "None"}, {"Linker", "Linker"}, {"Consonant", "Consonant"}, {"Extend", "Extend"}});
    const std::vector<char> mirrored = binary("Bidi_Mirrored"), pictographic = binary("Extended_Pictographic"),
                            xidStart = binary("XID_Start"), xidContinue = binary("XID_Continue");

    // Holds the text the module should return: the tag, if there is one, then the code points in
    // hex, separated by spaces. An entry left empty is the expected answer for a character without
    // a decomposition.
    std::vector<std::string> decomposition(kCodeSpace);
    for (const auto &[folder, tag] : std::map<std::string, std::string>{
             {"Canonical", ""}, {"Nobreak", "<noBreak>"}, {"Compat", "<compat>"}, {"Super", "<super>"},
             {"Fraction", "<fraction>"}, {"Sub", "<sub>"}, {"Font", "<font>"}, {"Circle", "<circle>"},
             {"Wide", "<wide>"}, {"Vertical", "<vertical>"}, {"Square", "<square>"}, {"Isolated", "<isolated>"},
             {"Final", "<final>"}, {"Initial", "<initial>"}, {"Medial", "<medial>"}, {"Small", "<small>"},
             {"Narrow", "<narrow>"}}) {
        for (const auto &[c, to] : ucd::mappingList(kLists, "Decomposition_Mapping/" + folder)) {
            std::string text = tag;
            // The space goes in only once there is text, so a canonical mapping has no leading
            // blank. One half becomes "<fraction> 0031 2044 0032".
            for (uint32_t d : to) text += (text.empty() ? "" : " ") + hex(d);
            decomposition[c] = text;
        }
    }
    for (uint32_t s = 0; s < 11172; ++s) {  // Hangul syllables decompose by rule, to all their jamo
        // There are 28 choices for the last jamo, counting none, and 21 vowels, so one leading
        // consonant covers 21 * 28 = 588 syllables. For U+D55C, s is 10588: 10588 / 588 = 18 gives
        // 1112, the rest 4 / 28 = 0 gives 1161, and 10588 % 28 = 4 gives 11AB.
        std::string text = hex(0x1100 + s / 588) + " " + hex(0x1161 + s % 588 / 28);
        // A remainder of 0 means there is no final consonant, so U+AC00 gives just "1100 1161".
        if (s % 28) text += " " + hex(0x11A7 + s % 28);
        decomposition[0xAC00 + s] = text;
    }
    const std::vector<std::string> width = ucd::eastAsianWidths(kWidths);
    std::map<uint32_t, std::string> names = ucd::nameList(kLists);
    // Code points start out as "noblock", and the folders then overwrite the ones they list.
    std::vector<std::string> block(kCodeSpace, loose("No_Block"));
    for (const auto &entry : std::filesystem::directory_iterator(kLists + "/Block")) {
        std::string folder = entry.path().filename().string();
        if (!entry.is_directory()) continue;
        for (uint32_t c : ucd::rangeList(kLists, "Block/" + folder)) block[c] = loose(folder);
    }

    KvObject *none = Kv_None;
    Mismatches m;
    for (uint32_t c = 0; c < kCodeSpace; ++c) {
        // Stops at the first hole in these four lists, which should cover the whole code space. An
        // empty decomposition is legitimate and so is not checked here.
        ASSERT_FALSE(category[c].empty() || bidi[c].empty() || graphemeBreak[c].empty() || conjunctBreak[c].empty())
            << "U+" << hex(c) << " is missing from a list";
        m.check("category", c, call("category", c), category[c]);
        m.check("bidirectional class", c, call("bidirectional", c), bidi[c]);
        // The texts come from str(), so the expected form follows the result type: a number here,
        // "True" or "False" for the identifier and pictographic tests below.
        m.check("mirroring", c, call("mirrored", c), mirrored[c] ? "1" : "0");
        m.check("East Asian width", c, call("east_asian_width", c), width[c]);
        m.check("decomposition", c, call("decomposition", c), decomposition[c]);
        auto name = names.find(c);
        // None goes along as the second argument, and a character without a listed name is
        // expected to give it back, as the text "None".
        m.check("name", c, call("name", c, none), name == names.end() ? "None" : name->second);
        // Both sides are loosened, because the folder names and the module's block names may
        // differ in case, spaces, hyphens and underscores.
        m.check("block", c, loose(call("block", c)), block[c]);
        m.check("grapheme cluster break", c, call("grapheme_cluster_break", c), graphemeBreak[c]);
        m.check("conjunct break", c, call("indic_conjunct_break", c), conjunctBreak[c]);
        m.check("pictographic", c, call("extended_pictographic", c), pictographic[c] ? "True" : "False");
        m.check("identifier start", c, call("isxidstart", c), xidStart[c] ? "True" : "False");
        m.check("identifier continuation", c, call("isxidcontinue", c), xidContinue[c] ? "True" : "False");
    }
    // Gives the full totals, since the single reports stop after five.
    for (const auto &[what, n] : m.count) ADD_FAILURE() << n << " code points differ in " << what;
}

TEST_F(ChardbRelease, EveryAliasNamesItsCharacter) {
    size_t count = 0;
    for (const char *type : {"Correction", "Control", "Alternate", "Figment", "Abbreviation"}) {
        for (const auto &[c, aliases] : ucd::aliasList(kLists, type)) {
            for (const std::string &alias : aliases) {
                KvObject *f = KvObject_GetAttrString(module_, "lookup");
                KvObject *r = KvObject_CallFunction(f, "s", alias.c_str());
                Kv_DECREF(f);
                ASSERT_NE(r, nullptr) << alias << ": " << kvtest::pendingMessage();
                // The length is checked as well as the first character, so a longer string that
                // merely begins with the right one is still reported.
                EXPECT_EQ(KvUnicode_GetLength(r), 1) << alias;
                EXPECT_EQ(KvUnicode_ReadChar(r, 0), c) << alias;
                Kv_DECREF(r);
                ++count;
            }
        }
    }
    // Guards against empty or shortened lists, with which the loops above would pass after
    // checking little or nothing.
    EXPECT_EQ(count, 481u);
}

// The core's tables: case and identifier flags, and the full case mappings (the special
// casing lists where they have the character, else the simple mapping, else the character).
TEST(CoreRelease, EveryCodePointHasTheReleasesCases) {
    // Each property folder is paired with its bit in the flags word of a character's record, and
    // each bit is compared on its own.
    const std::pair<const char *, uint16_t> flags[] = {
        {"Lowercase", CP_LOWER},      {"Uppercase", CP_UPPER},        {"Cased", CP_CASED},
        {"Case_Ignorable", CP_CASE_IGNORABLE}, {"XID_Start", CP_XID_START}, {"XID_Continue", CP_XID_CONTINUE}};
    // Shared by both halves of the test. The labels differ, "Lowercase" for the flag and
    // "lowercase mapping" for the mapping, so their counts stay apart.
    Mismatches m;
    for (const auto &[property, bit] : flags) {
        std::vector<char> has = binary(property);
        for (uint32_t c = 0; c < kCodeSpace; ++c)
            m.check(property, c, (kvCharProps(c)->flags & bit) ? "1" : "0", has[c] ? "1" : "0");
    }
    using Full = int (*)(Kv_UCS4, Kv_UCS4 *) noexcept;
    const std::tuple<const char *, const char *, Full> mappings[] = {
        {"Lowercase", "lowercase mapping", _KvUnicode_FullLower},
        {"Uppercase", "uppercase mapping", _KvUnicode_FullUpper},
        {"Titlecase", "titlecase mapping", _KvUnicode_FullTitle}};
    // Joins the code points into one text, so a mapping of the wrong length differs as plainly as
    // one with a wrong character.
    auto text = [](const std::vector<uint32_t> &cps) {
        std::string s;
        for (uint32_t c : cps) s += (s.empty() ? "" : " ") + hex(c);
        return s;
    };
    for (const auto &[which, what, full] : mappings) {
        std::map<uint32_t, std::vector<uint32_t>> want = ucd::mappingList(kLists, std::string("Simple_Case_Mapping/") + which);
        // Runs after the simple mappings are loaded so that the special ones replace them. U+00DF
        // has no simple uppercase mapping, but the special list gives it 0053 0053.
        for (auto &[c, to] : ucd::mappingList(kLists, std::string("Special_Casing/") + which)) want[c] = to;
        for (uint32_t c = 0; c < kCodeSpace; ++c) {
            // Three is the longest full case mapping: U+FB03, for example, becomes 0046 0046 0049
            // in uppercase.
            Kv_UCS4 got[3];
            int n = full(c, got);
            auto it = want.find(c);
            m.check(what, c, text(std::vector<uint32_t>(got, got + n)),
                    text(it == want.end() ? std::vector<uint32_t>{c} : it->second));
        }
    }
    for (const auto &[what, n] : m.count) ADD_FAILURE() << n << " code points differ in " << what;
}

}  // namespace
