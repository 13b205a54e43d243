// tests/capi/sre_test.cpp: the regular-expression engine and validator on hand-assembled
// programs, run over texts of 1, 2 and 4 bytes per character.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../Modules/_sre/sre_internal.h"
#include "Kavrel.h"
#include "internal/signals.h"
#include "kavrel_fixture.h"

namespace {

using namespace kv::sre;
using Program = std::vector<uint32_t>;
constexpr uint32_t kMax = 0xFFFFFFFFu;

// a*b
const Program kStarThenB = {OP_REPEAT_SINGLE, 6, 0, kMax, OP_CHAR, 'a', OP_SUCCEED, OP_CHAR, 'b', OP_SUCCEED};
// a|b
const Program kAOrB = {OP_ALTERNATE, 5, OP_CHAR, 'a', OP_JUMP, 7, 5, OP_CHAR, 'b', OP_JUMP, 2, 0, OP_SUCCEED};
// x*
const Program kXStar = {OP_REPEAT_SINGLE, 6, 0, kMax, OP_CHAR, 'x', OP_SUCCEED, OP_SUCCEED};
// The literal ab: an information block with the prefix, flagged as the whole program.
const Program kLiteralAB = {OP_INFO, 10, INFO_PREFIX | INFO_LITERAL, 2, 2, 2, 2, 'a', 'b', 0, 0,
                            OP_CHAR, 'a', OP_CHAR, 'b', OP_SUCCEED};
// The prefix aab with its genuine overlap table, then the rest of the program after it.
const Program kPrefixAAB = {OP_INFO, 12, INFO_PREFIX, 3, kMax, 3, 3, 'a', 'a', 'b', 0, 1, 0,
                            OP_CHAR, 'a', OP_CHAR, 'a', OP_CHAR, 'b', OP_ANY, OP_SUCCEED};
// (?:a)* as a general greedy repeat: many engine instructions per character.
const Program kGeneralStar = {OP_REPEAT, 5, 0, kMax, OP_CHAR, 'a', OP_REPEAT_TAIL_GREEDY, OP_SUCCEED};

/// A state over an ASCII text stored with `width` bytes per character.
class Text {
public:
    Text(const std::string &s, int width) : width_(width) {
        for (unsigned char ch : s) {
            for (int i = 0; i < width; ++i) bytes_.push_back(i == 0 ? static_cast<char>(ch) : '\0');
        }
        bytes_.push_back('\0');
        length_ = static_cast<Kv_ssize_t>(s.size());
    }
    MatchState *state(Kv_ssize_t groups = 0, Kv_ssize_t pos = 0, Kv_ssize_t endpos = KV_SSIZE_T_MAX) {
        EXPECT_EQ(regex_state_init_raw(&st_, bytes_.data(), length_, width_, groups, pos, endpos), 0);
        live_ = true;
        return &st_;
    }
    ~Text() {
        if (live_) regex_state_release(&st_);
    }

private:
    std::vector<char> bytes_;
    Kv_ssize_t length_ = 0;
    int width_;
    MatchState st_{};
    bool live_ = false;
};

bool valid(const Program &p, Kv_ssize_t groups = 0) {
    return regex_program_is_valid(p.data(), static_cast<Kv_ssize_t>(p.size()), groups);
}

/// The matcher at position 0: "status end".
std::string matchAt0(const Program &p, const std::string &text, int width) {
    Text t(text, width);
    MatchState *st = t.state();
    int64_t r = regex_match(st, p.data(), 1);
    return std::to_string(r) + " " + std::to_string(r > 0 ? st->cursor : -1);
}


/// [set] holding one big bitmap of `blocks` blocks whose indices are all `index`, with
/// `present` blocks actually written.
Program bigBitmapProgram(uint32_t blocks, uint32_t index, uint32_t present) {
    Program p = {OP_IN_SET, 0, OP_BIG_BITMAP, blocks};
    for (int i = 0; i < 64; ++i) p.push_back(index * 0x01010101u);
    for (uint32_t i = 0; i < 8 * present; ++i) p.push_back(0xFFFFFFFFu);
    p.push_back(OP_FAIL);
    p[1] = static_cast<uint32_t>(p.size() - 1);
    p.push_back(OP_SUCCEED);
    return p;
}
class Widths : public ::testing::TestWithParam<int> {};

TEST_P(Widths, MatcherOnSimplePrograms) {
    int w = GetParam();
    ASSERT_TRUE(valid(kStarThenB));
    ASSERT_TRUE(valid(kAOrB));
    EXPECT_EQ(matchAt0(kStarThenB, "aaab", w), "1 4");
    EXPECT_EQ(matchAt0(kStarThenB, "aaac", w), "0 -1");
    EXPECT_EQ(matchAt0(kStarThenB, "b", w), "1 1");
    EXPECT_EQ(matchAt0(kAOrB, "b", w), "1 1");
    EXPECT_EQ(matchAt0(kAOrB, "a", w), "1 1");
    EXPECT_EQ(matchAt0(kAOrB, "c", w), "0 -1");
    EXPECT_EQ(matchAt0(kAOrB, "", w), "0 -1");
}

TEST_P(Widths, LiteralPrefixIsFoundWithoutTheMatcher) {
    ASSERT_TRUE(valid(kLiteralAB));
    Text t("xxab", GetParam());
    MatchState *st = t.state();
    ASSERT_EQ(regex_search(st, kLiteralAB.data()), 1);
    EXPECT_EQ(st->match_start, 2);
    EXPECT_EQ(st->cursor, 4);
    EXPECT_EQ(st->step_count, 0);  // no instruction ran
    Text none("xaxb", GetParam());
    EXPECT_EQ(regex_search(none.state(), kLiteralAB.data()), 0);
}

/// Every span a caller stepping through the text like findall gets from the search: after
/// an empty match it demands progress, and starts the next search where the match ended.
std::string searchSpans(const Program &p, const std::string &text, int width) {
    Text t(text, width);
    MatchState *st = t.state();
    std::string spans;
    for (int guard = 0; guard < 20; ++guard) {
        regex_state_reset(st);
        st->cursor = st->match_start;
        int64_t r = regex_search(st, p.data());
        if (r < 0) return spans + "error " + std::to_string(r);
        if (r == 0) return spans;
        spans += "(" + std::to_string(st->match_start) + "," + std::to_string(st->cursor) + ")";
        st->require_advance = st->cursor == st->match_start;
        st->match_start = st->cursor;
    }
    return spans + "...";
}

TEST_P(Widths, RepeatedSearchRefusesASecondEmptyMatchInOnePlace) {
    struct Case {
        const char *what;
        Program code;
        const char *text;
        const char *spans;
    };
    const Case cases[] = {
        {"general scan", kXStar, "axb", "(0,0)(1,2)(2,2)(3,3)"},
        // A literal prefix the search skips 0 characters into: its match is empty.
        {"literal prefix, skip 0", {OP_INFO, 8, INFO_PREFIX | INFO_LITERAL, 1, 1, 1, 0, 'a', 0, OP_CHAR, 'a', OP_SUCCEED},
         "aba", "(0,0)(2,2)"},
        // Prefixes and sets that only look ahead: each candidate gives an empty match.
        {"prefix then look-ahead",
         {OP_INFO, 8, INFO_PREFIX, 0, 0, 1, 0, 'a', 0, OP_ASSERT, 5, 0, OP_CHAR, 'a', OP_SUCCEED, OP_SUCCEED},
         "aab", "(0,0)(1,1)"},
        {"two-character prefix then look-ahead",
         {OP_INFO, 10, INFO_PREFIX, 0, 0, 2, 0, 'a', 'b', 0, 0, OP_ASSERT, 7, 0, OP_CHAR, 'a', OP_CHAR, 'b', OP_SUCCEED,
          OP_SUCCEED},
         "abab", "(0,0)(2,2)"},
        {"set then look-ahead",
         {OP_INFO, 7, INFO_CHARSET, 0, 0, OP_CHAR, 'a', OP_FAIL, OP_ASSERT, 5, 0, OP_CHAR, 'a', OP_SUCCEED, OP_SUCCEED},
         "aa", "(0,0)(1,1)"},
        // Where the program can also match something, the second try in one place takes it.
        {"set then lazy repeat",
         {OP_INFO, 7, INFO_CHARSET, 0, kMax, OP_CHAR, 'a', OP_FAIL, OP_REPEAT_SINGLE_LAZY, 6, 0, kMax, OP_CHAR, 'a',
          OP_SUCCEED, OP_SUCCEED},
         "aa", "(0,0)(0,1)(1,1)(1,2)"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(valid(c.code)) << c.what;
        EXPECT_EQ(searchSpans(c.code, c.text, GetParam()), c.spans) << c.what;
    }
}

TEST_P(Widths, PrefixScanFallsBackThroughTheOverlapTable) {
    ASSERT_TRUE(valid(kPrefixAAB));
    struct Case {
        const char *text;
        const char *spans;
    };
    // aab after a run of a: each miss on the third character falls back to aa, not to
    // nothing, and the next compare is with the same text character.
    const Case cases[] = {
        {"aaaabz", "(2,6)"}, {"aabxaab!", "(0,4)(4,8)"}, {"aab", ""}, {"aaab", ""}, {"abaab!", "(2,6)"},
    };
    for (const Case &c : cases) EXPECT_EQ(searchSpans(kPrefixAAB, c.text, GetParam()), c.spans) << c.text;
}

TEST_P(Widths, RepeatCounter) {
    struct Case {
        Program item;
        const char *text;
        uint32_t limit;
        int64_t count;
    };
    const Case cases[] = {
        {{OP_ANY, OP_SUCCEED}, "abcd", kMax, 4},
        {{OP_ANY, OP_SUCCEED}, "abcd", 1, 1},
        {{OP_ANY_NOT_NL, OP_SUCCEED}, "ab\ncd", kMax, 2},
        {{OP_CHAR, 'a', OP_SUCCEED}, "aab", kMax, 2},
        {{OP_NOT_CHAR, 'b', OP_SUCCEED}, "aab", kMax, 2},
        {{OP_NOT_CHAR, 0x10000, OP_SUCCEED}, "aab", kMax, 3},   // fits no width: every character
        {{OP_CHAR_ASCII_NOCASE, 'a', OP_SUCCEED}, "aAb", kMax, 2},
        {{OP_CATEGORY, 0, OP_SUCCEED}, "12x", kMax, 2},
        {{OP_IN_SET, 5, OP_RANGE, 'a', 'c', OP_FAIL, OP_SUCCEED}, "cabd", kMax, 3},
        {{OP_IN_SET_ASCII_NOCASE, 5, OP_RANGE, 'a', 'c', OP_FAIL, OP_SUCCEED}, "cAbD", kMax, 3},  // the matcher
    };
    for (const Case &c : cases) {
        Text t(c.text, GetParam());
        MatchState *st = t.state();
        EXPECT_EQ(regex_count(st, c.item.data(), c.limit), c.count) << c.text << " " << c.item[0];
    }
}

TEST_P(Widths, LocaleCaseInsensitiveNegatedSet) {
    // [^a] under locale case folding: neither case of a is accepted.
    const Program p = {OP_IN_SET_LOCALE_NOCASE, 5, OP_NEGATE, OP_CHAR, 'a', OP_FAIL, OP_SUCCEED};
    ASSERT_TRUE(valid(p));
    EXPECT_EQ(matchAt0(p, "a", GetParam()), "0 -1");
    EXPECT_EQ(matchAt0(p, "A", GetParam()), "0 -1");
    EXPECT_EQ(matchAt0(p, "b", GetParam()), "1 1");
}

TEST_P(Widths, EmptyItemRepeatEnds) {
    // A single-character repeat whose item consumes nothing: an empty body, and a position
    // test. Each must end (not loop forever) with an empty count.
    const Program empty = {OP_REPEAT_SINGLE, 4, 0, kMax, OP_SUCCEED, OP_SUCCEED};
    const Program at = {OP_REPEAT_SINGLE, 6, 0, kMax, OP_AT, AT_NOT_WORD_EDGE, OP_SUCCEED, OP_SUCCEED};
    const Program lazy = {OP_REPEAT_SINGLE_LAZY, 4, 0, kMax, OP_SUCCEED, OP_CHAR, 'c', OP_SUCCEED};
    ASSERT_TRUE(valid(empty));
    ASSERT_TRUE(valid(at));
    ASSERT_TRUE(valid(lazy));
    EXPECT_EQ(matchAt0(empty, "abc", GetParam()), "1 0");
    EXPECT_EQ(matchAt0(at, "  c", GetParam()), "1 0");
    EXPECT_EQ(matchAt0(lazy, "abc", GetParam()), "0 -1");
}

INSTANTIATE_TEST_SUITE_P(Sre, Widths, ::testing::Values(1, 2, 4));

TEST(SreEngine, WideCharactersAndWidthLimits) {
    // A prefix character above 255 cannot occur in a 1-byte text.
    const Program wide = {OP_INFO, 8, INFO_PREFIX | INFO_LITERAL, 1, 1, 1, 1, 0x263A, 0, OP_CHAR, 0x263A, OP_SUCCEED};
    ASSERT_TRUE(valid(wide));
    Text narrow("abc", 1);
    EXPECT_EQ(regex_search(narrow.state(), wide.data()), 0);
    std::u16string s = u"ab\u263A";
    MatchState st;
    ASSERT_EQ(regex_state_init_raw(&st, s.data(), 3, 2, 0, 0, 3), 0);
    EXPECT_EQ(regex_search(&st, wide.data()), 1);
    EXPECT_EQ(st.match_start, 2);
    regex_state_release(&st);
}

TEST(SreEngine, SetsAndCategories) {
    const Program negateOnly = {OP_NEGATE, OP_FAIL};
    const Program emptySet = {OP_FAIL};
    EXPECT_EQ(regex_set_contains(negateOnly.data(), 0x10FFFF), 1);
    EXPECT_EQ(regex_set_contains(emptySet.data(), 'a'), 0);
    Program bitmap = {OP_BITMAP, 0, 0, 0, 0xFFFFFFFFu, 0, 0, 0, 0, OP_FAIL};  // 96..127
    EXPECT_EQ(regex_set_contains(bitmap.data(), 'a'), 1);
    EXPECT_EQ(regex_set_contains(bitmap.data(), 'a' + 256), 0);
    // One block, every index 0, every bit set: still nothing from 65536 on.
    Program big = {OP_BIG_BITMAP, 1};
    for (int i = 0; i < 64; ++i) big.push_back(0);
    for (int i = 0; i < 8; ++i) big.push_back(0xFFFFFFFFu);
    big.push_back(OP_FAIL);
    EXPECT_EQ(regex_set_contains(big.data(), 0xFFFF), 1);
    EXPECT_EQ(regex_set_contains(big.data(), 0x10000), 0);
    EXPECT_EQ(regex_category_test(0, '7'), 1);
    EXPECT_EQ(regex_category_test(1, '7'), 0);
    EXPECT_EQ(regex_category_test(60, 0x378), regex_category_test(59, 0x378));
    EXPECT_EQ(regex_category_test(61, 0x378), regex_category_test(58, 0x378));
    EXPECT_EQ(regex_category_test(68, 'a'), 0);
}

TEST(SreEngine, PositionsAndBounds) {
    const Program atStart = {OP_AT, AT_START, OP_CHAR, 'b', OP_SUCCEED};
    const Program wordEdge = {OP_AT, AT_WORD_EDGE, OP_SUCCEED};
    const Program notEdge = {OP_AT, AT_NOT_WORD_EDGE, OP_SUCCEED};
    const Program atEnd = {OP_CHAR, 'a', OP_AT, AT_TEXT_END, OP_SUCCEED};
    Text ab("ab", 1);
    MatchState *st = ab.state(0, 1);
    EXPECT_EQ(regex_match(st, atStart.data(), 1), 0);  // the start is character 0, not pos
    regex_state_reset(st);
    st->cursor = 1;
    EXPECT_EQ(regex_match(st, wordEdge.data(), 1), 0);  // sees the a before pos
    Text e("", 1);
    EXPECT_EQ(regex_match(e.state(), notEdge.data(), 1), 1);
    Text ab2("ab", 1);
    EXPECT_EQ(regex_match(ab2.state(0, 0, 1), atEnd.data(), 1), 1);  // endpos 1 ends the text
}

TEST(SreEngine, GroupsBackreferencesAndAssertions) {
    // (a*)b\1 with one group.
    const Program backref = {OP_MARK, 0, OP_REPEAT_SINGLE, 6, 0, kMax, OP_CHAR, 'a', OP_SUCCEED,
                             OP_MARK, 1, OP_CHAR, 'b', OP_BACKREF, 0, OP_SUCCEED};
    ASSERT_TRUE(valid(backref, 1));
    EXPECT_FALSE(valid(backref, 0));
    Text t("aabaa", 1);
    MatchState *st = t.state(1);
    ASSERT_EQ(regex_match(st, backref.data(), 1), 1);
    EXPECT_EQ(st->cursor, 5);
    EXPECT_EQ(st->marks[0], 0);
    EXPECT_EQ(st->marks[1], 2);
    // (?<!xy)a: a negative look-behind wider than what precedes the position succeeds.
    const Program lookbehind = {OP_ASSERT_NOT, 7, 2, OP_CHAR, 'x', OP_CHAR, 'y', OP_SUCCEED, OP_CHAR, 'a', OP_SUCCEED};
    ASSERT_TRUE(valid(lookbehind));
    EXPECT_EQ(matchAt0(lookbehind, "a", 1), "1 1");
    // (?:(a)|b)* leaves the group of the failed last alternative as the earlier success set it.
    const Program alt = {OP_REPEAT, 19, 0, kMax,
                         OP_ALTERNATE, 9, OP_MARK, 0, OP_CHAR, 'a', OP_MARK, 1, OP_JUMP, 7,
                         5, OP_CHAR, 'b', OP_JUMP, 2, 0,
                         OP_REPEAT_TAIL_GREEDY, OP_SUCCEED};
    ASSERT_TRUE(valid(alt, 1));
    Text abx("abx", 1);
    st = abx.state(1);
    ASSERT_EQ(regex_match(st, alt.data(), 1), 1);
    EXPECT_EQ(st->cursor, 2);
    EXPECT_EQ(st->marks[0], 0);
    EXPECT_EQ(st->marks[1], 1);
}

TEST(SreEngine, RepeatBounds) {
    // (?:a){0,0xFFFFFFFE} is bounded; the counter stops at the text's end either way.
    Program bounded = kGeneralStar;
    bounded[3] = 0xFFFFFFFEu;
    ASSERT_TRUE(valid(bounded));
    EXPECT_EQ(matchAt0(bounded, "aaa", 1), "1 3");
    Program two = kGeneralStar;
    two[3] = 2;
    EXPECT_EQ(matchAt0(two, "aaa", 1), "1 2");
    Program lazy = {OP_REPEAT, 5, 1, 3, OP_CHAR, 'a', OP_REPEAT_TAIL_LAZY, OP_CHAR, 'b', OP_SUCCEED};
    ASSERT_TRUE(valid(lazy));
    EXPECT_EQ(matchAt0(lazy, "aab", 1), "1 3");
    EXPECT_EQ(matchAt0(lazy, "aaaab", 1), "0 -1");
    Program possessive = {OP_REPEAT_POSSESSIVE, 4, 0, kMax, OP_ANY, OP_SUCCEED, OP_CHAR, 'a', OP_SUCCEED};
    ASSERT_TRUE(valid(possessive));
    EXPECT_EQ(matchAt0(possessive, "aaa", 1), "0 -1");  // nothing is given back
    Program atomic = {OP_ATOMIC, 8, OP_REPEAT_SINGLE, 5, 0, kMax, OP_ANY, OP_SUCCEED, OP_SUCCEED, OP_SUCCEED};
    ASSERT_TRUE(valid(atomic));
    EXPECT_EQ(matchAt0(atomic, "aaa", 1), "1 3");
    // (?:a?)* and (?:a?)*?b: a body that can match empty runs at most once per position.
    Program optionalStar = {OP_REPEAT, 10, 0, kMax, OP_REPEAT_SINGLE, 6, 0, 1, OP_CHAR, 'a', OP_SUCCEED,
                            OP_REPEAT_TAIL_GREEDY, OP_SUCCEED};
    ASSERT_TRUE(valid(optionalStar));
    EXPECT_EQ(matchAt0(optionalStar, "b", 1), "1 0");
    EXPECT_EQ(matchAt0(optionalStar, "aab", 1), "1 2");
    Program optionalLazy = optionalStar;
    optionalLazy[11] = OP_REPEAT_TAIL_LAZY;
    optionalLazy.insert(optionalLazy.begin() + 12, {OP_CHAR, 'b'});
    ASSERT_TRUE(valid(optionalLazy));
    EXPECT_EQ(matchAt0(optionalLazy, "aab", 1), "1 3");
    EXPECT_EQ(matchAt0(optionalLazy, "aac", 1), "0 -1");
}

TEST(SreValidator, RefusesBrokenPrograms) {
    struct Case {
        const char *what;
        Program code;
        Kv_ssize_t groups;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"no final succeed", {OP_CHAR, 'a'}, 0},
        {"value 25", {25, OP_SUCCEED}, 0},
        {"set-only opcode", {OP_NEGATE, OP_SUCCEED}, 0},
        {"at-code 12", {OP_AT, 12, OP_SUCCEED}, 0},
        {"category 68", {OP_CATEGORY, 68, OP_SUCCEED}, 0},
        {"mark of 2 x groups", {OP_MARK, 2, OP_SUCCEED}, 1},
        {"backref to groups", {OP_BACKREF, 1, OP_SUCCEED}, 1},
        {"set without fail", {OP_IN_SET, 3, OP_CHAR, 'a', OP_SUCCEED}, 0},
        {"set skip 1", {OP_IN_SET, 1, OP_SUCCEED}, 0},
        {"info flags 5", {OP_INFO, 4, 5, 0, 0, OP_SUCCEED}, 0},
        {"info flags 2", {OP_INFO, 4, 2, 0, 0, OP_SUCCEED}, 0},
        {"info flags 8", {OP_INFO, 4, 8, 0, 0, OP_SUCCEED}, 0},
        {"overlap equal to length", {OP_INFO, 8, 1, 1, 1, 1, 0, 'a', 1, OP_CHAR, 'a', OP_SUCCEED}, 0},
        // An overlap entry not below its own place makes a miss compare one character again
        // for ever: entry 0 above 0, entry 1 above 1.
        {"overlap table starting above 0",
         {OP_INFO, 10, 3, 2, 2, 2, 2, 'a', 'b', 1, 0, OP_CHAR, 'a', OP_CHAR, 'b', OP_SUCCEED}, 0},
        {"overlap entry above its place", {OP_INFO, 12, 1, 3, 3, 3, 0, 'a', 'a', 'b', 0, 2, 0, OP_SUCCEED}, 0},
        // The search resumes 2 x skip words after the block: a skip of 1000 lies far past
        // the program, and a skip over anything but the prefix's OP_CHARs is just as wrong.
        {"prefix skip 1000", {OP_INFO, 8, 1, 1, 1, 1, 1000, 'a', 0, OP_CHAR, 'a', OP_SUCCEED}, 0},
        {"prefix skip over non-char", {OP_INFO, 8, 1, 1, 1, 1, 1, 'a', 0, OP_ANY, OP_SUCCEED}, 0},
        {"alternatives to different places",
         {OP_ALTERNATE, 5, OP_CHAR, 'a', OP_JUMP, 6, 5, OP_CHAR, 'b', OP_JUMP, 2, 0, OP_SUCCEED}, 0},
        {"bare jump", {OP_JUMP, 1, OP_SUCCEED}, 0},
        {"min above max", {OP_REPEAT_SINGLE, 6, 3, 2, OP_CHAR, 'a', OP_SUCCEED, OP_SUCCEED}, 0},
        {"repeat tail outside repeat", {OP_REPEAT_TAIL_GREEDY, OP_SUCCEED}, 0},
    };
    for (const Case &c : cases) EXPECT_FALSE(valid(c.code, c.groups)) << c.what;

    const Program accepted[] = {
        {OP_SUCCEED},
        {OP_INFO, 8, 3, 1, 1, 1, 1, 'a', 0, OP_CHAR, 'a', OP_SUCCEED},
        kPrefixAAB,
        {OP_REPEAT_SINGLE, 6, 0, kMax, OP_CHAR, 'a', OP_SUCCEED, OP_SUCCEED},
    };
    for (const Program &p : accepted) EXPECT_TRUE(valid(p));
    EXPECT_TRUE(valid(bigBitmapProgram(2, 1, 2)));
    EXPECT_FALSE(valid(bigBitmapProgram(2, 2, 2)));  // an index reaching the block count
    EXPECT_FALSE(valid(bigBitmapProgram(2, 1, 1)));  // a block missing
}

/// `depth` atomic groups one inside the other around an empty body, as a whole program.
Program nestedAtomics(uint32_t depth) {
    Program p;
    for (uint32_t i = depth; i > 0; --i) {
        p.push_back(OP_ATOMIC);
        p.push_back(3 * i - 1);
    }
    p.insert(p.end(), depth + 1, OP_SUCCEED);
    return p;
}

TEST(SreValidator, DeepNestingIsRefusedNotACrash) {
    EXPECT_TRUE(valid(nestedAtomics(10)));
    EXPECT_FALSE(valid(nestedAtomics(100000)));
}

class SreSignals : public kvtest::KavrelCode {};

TEST_F(SreSignals, HandlerThatRaisesStopsALongMatch) {
    exec("import _signal\n_signal.signal(_signal.SIGINT, _signal.default_int_handler)\n");
    ASSERT_TRUE(valid(kGeneralStar));
    Text t(std::string(50000, 'a'), 1);
    MatchState *st = t.state();
    ASSERT_EQ(KvErr_SetInterrupt(), 0);
    EXPECT_EQ(regex_match(st, kGeneralStar.data(), 1), kErrInterrupted);
    ASSERT_TRUE(KvErr_ExceptionMatches(KvExc_KeyboardInterrupt));
    KvErr_Clear();
    // Without a pending signal the same match runs to the end.
    regex_state_reset(st);
    st->cursor = 0;
    EXPECT_EQ(regex_match(st, kGeneralStar.data(), 1), 1);
    EXPECT_EQ(st->cursor, 50000);
}


TEST_F(SreSignals, EverySearchPathAnswersAPendingSignal) {
    exec("import _signal\n_signal.signal(_signal.SIGINT, _signal.default_int_handler)\n");
    // Texts long enough for several polls, where no candidate ever reaches the matcher:
    // only the scans themselves can notice the signal.
    const struct {
        const char *what;
        Program code;
        std::string text;
    } cases[] = {
        {"one-character prefix", {OP_INFO, 8, INFO_PREFIX | INFO_LITERAL, 1, 1, 1, 1, 'a', 0, OP_CHAR, 'a', OP_SUCCEED},
         std::string(300000, 'x')},
        {"longer prefix", kLiteralAB, std::string(300000, 'a')},
        {"set", {OP_INFO, 7, INFO_CHARSET, 1, 1, OP_CHAR, 'b', OP_FAIL, OP_CHAR, 'b', OP_SUCCEED},
         std::string(300000, 'a')},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(valid(c.code)) << c.what;
        Text t(c.text, 1);
        MatchState *st = t.state();
        ASSERT_EQ(KvErr_SetInterrupt(), 0);
        EXPECT_EQ(regex_search(st, c.code.data()), kErrInterrupted) << c.what;
        EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_KeyboardInterrupt)) << c.what;
        KvErr_Clear();
        // An interrupt the search missed is taken here, so that it fails this case only.
        if (KvErr_CheckSignals() != 0) KvErr_Clear();
        regex_state_reset(st);
        EXPECT_EQ(regex_search(st, c.code.data()), 0) << c.what;
    }
}

TEST_F(SreSignals, OneLongInstructionAnswersAPendingSignal) {
    exec("import _signal\n_signal.signal(_signal.SIGINT, _signal.default_int_handler)\n");
    // Each runs as a handful of matcher instructions that pass over most of a long text:
    // a count, the back-off of .* to a literal that never comes, a back-reference.
    const std::string run(300000, 'a');
    const Program digits = {OP_CATEGORY, 0, OP_SUCCEED};
    const Program anyThenX = {OP_REPEAT_SINGLE, 5, 0, kMax, OP_ANY, OP_SUCCEED, OP_CHAR, 'x', OP_SUCCEED};
    const Program groupThenBackref = {OP_MARK, 0, OP_REPEAT_SINGLE, 6, 0, kMax, OP_CHAR, 'a', OP_SUCCEED,
                                      OP_MARK, 1, OP_CHAR, 'b', OP_BACKREF, 0, OP_SUCCEED};
    ASSERT_TRUE(valid(anyThenX));
    ASSERT_TRUE(valid(groupThenBackref, 1));
    const struct {
        const char *what;
        std::string text;
        Kv_ssize_t groups;
        std::function<int64_t(MatchState *)> call;
        int64_t undisturbed;
    } cases[] = {
        {"count", std::string(300000, '1'), 0, [&](MatchState *st) { return regex_count(st, digits.data(), kMax); },
         300000},
        {"back-off", run, 0, [&](MatchState *st) { return regex_match(st, anyThenX.data(), 1); }, 0},
        {"back-reference", run + "b" + run, 1,
         [&](MatchState *st) { return regex_match(st, groupThenBackref.data(), 1); }, 1},
    };
    for (const auto &c : cases) {
        Text t(c.text, 1);
        MatchState *st = t.state(c.groups);
        ASSERT_EQ(KvErr_SetInterrupt(), 0);
        EXPECT_EQ(c.call(st), kErrInterrupted) << c.what;
        EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_KeyboardInterrupt)) << c.what;
        KvErr_Clear();
        if (KvErr_CheckSignals() != 0) KvErr_Clear();
        regex_state_reset(st);
        st->cursor = 0;
        EXPECT_EQ(c.call(st), c.undisturbed) << c.what;
    }
}

TEST_F(SreSignals, InterruptStopsASearchThatWouldRunForAges) {
    exec("import _signal\n_signal.signal(_signal.SIGINT, _signal.default_int_handler)\n");
    // (?:a|aa)*c over a run of a without c: every way of splitting the run is tried at
    // every start, far more than a test can wait for.
    const Program p = {OP_REPEAT, 17, 0, kMax, OP_ALTERNATE, 5, OP_CHAR, 'a', OP_JUMP, 9, 7, OP_CHAR, 'a', OP_CHAR, 'a',
                       OP_JUMP, 2, 0, OP_REPEAT_TAIL_GREEDY, OP_CHAR, 'c', OP_SUCCEED};
    ASSERT_TRUE(valid(p));
    Text t(std::string(80, 'a'), 1);
    MatchState *st = t.state();
    // A real SIGINT from another thread, as Ctrl+C sends it, once the search has begun.
    std::atomic<bool> started{false};
    std::thread timer([&started] {
        while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(getpid(), SIGINT);
    });
    started.store(true);
    int64_t r = regex_search(st, p.data());
    timer.join();
    EXPECT_EQ(r, kErrInterrupted);
    EXPECT_TRUE(KvErr_ExceptionMatches(KvExc_KeyboardInterrupt));
    KvErr_Clear();
}

}  // namespace
