// tests/capi/allocstats_test.cpp: the allocator statistics report and its stat lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Kavrel.h"
#include "internal/obmalloc.h"

namespace {

// Runs `print` against a memory stream and returns what it wrote.
template <class F>
std::string capture(F print) {
    // open_memstream owns these two variables while the stream is open and stores the buffer
    // address and byte count in them, so both must outlive the stream.
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    print(f);
    // Closing flushes the stream and brings buf and len up to date, so the string can only be
    // built after this. The buffer itself stays allocated and has to be released with free.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// The value of a stat line: the digits after '=' with the commas dropped.
size_t statValue(const std::string &line) {
    std::string digits;
    // Starting past '=' keeps digits in the label out of the result: "3 arenas * 1048576
    // bytes/arena = 3,145,728" gives 3145728. Without an '=', npos + 1 wraps to 0 and the whole
    // line is scanned.
    for (char c : line.substr(line.find('=') + 1))
        if (c >= '0' && c <= '9') digits += c;
    // Throws std::invalid_argument if no digit was found, which fails the calling test.
    return std::stoull(digits);
}

// Splits at newlines and drops them. A blank line becomes an empty string, which the report test
// relies on to find the end of the class rows; a final newline adds no extra entry.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Labels are padded to 35 columns and, in the table, values are right-aligned in 21 columns after
// '='. The 39-character label shows that a long one is printed whole and pushes '=' to the right.
// 999 and 1000 sit on either side of the first comma.
TEST(AllocStats, StatLineLayout) {
    struct Case {
        const char *label;
        size_t value;
        const char *expected;
    } cases[] = {
        {"# arenas allocated total", 1234567, "# arenas allocated total           =            1,234,567\n"},
        {"x", 0, "x                                  =                    0\n"},
        {"y", 999, "y                                  =                  999\n"},
        {"z", 1000, "z                                  =                1,000\n"},
        {"a label that is longer than thirty-five", 12345678901ull,
         "a label that is longer than thirty-five=       12,345,678,901\n"},
    };
    for (const Case &c : cases) {
        size_t returned = 0;
        std::string out = capture([&](FILE *f) { returned = _KvObmalloc_PrintStatLine(f, c.label, c.value); });
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(returned, c.value);
    }
    // The largest value still fits the field: 26 characters with its commas.
    std::string big = capture([](FILE *f) { _KvObmalloc_PrintStatLine(f, "m", SIZE_MAX); });
    EXPECT_EQ(big, "m                                  =18,446,744,073,709,551,615\n");
}

TEST(AllocStats, BlockStatRightAlignsItsLabel) {
    std::string out = capture([](FILE *f) { _KvObmalloc_PrintBlockStat(f, 3, "float", 24); });
    // The text without its last space is 24 characters, so 24 spaces bring it to 48 columns. The
    // value is the product, 3 * 24 = 72.
    std::string label = std::string(48 - 24, ' ') + "3 floats * 24 bytes each ";
    EXPECT_EQ(out, label + "=                   72\n");
}

TEST(AllocStats, SmallObjectReportAddsUp) {
    std::string kind = _KvMem_GetCurrentAllocatorName();
    if (kind != "kvmalloc" && kind != "kvmalloc_debug") GTEST_SKIP() << "object domain is " << kind;
    // Keep some 48-byte blocks alive so class 2 has a row.
    std::vector<void *> blocks;
    for (int i = 0; i < 400; i++) blocks.push_back(KvObject_Malloc(48));
    int printed = 0;
    std::string out = capture([&](FILE *f) { printed = _KvObject_DebugMallocStats(f); });
    // The blocks are released only after the report has been captured, so they still count as in
    // use in it.
    for (void *p : blocks) KvObject_Free(p);
    EXPECT_EQ(printed, 1);

    std::vector<std::string> ls = lines(out);
    // Fatal on failure, because the checks below index fixed positions in ls.
    ASSERT_GT(ls.size(), 30u) << out;
    EXPECT_EQ(ls[0], "Small block threshold = 512, in 32 size classes.");
    EXPECT_EQ(ls[1], "");
    EXPECT_EQ(ls[2], "class   size   num pools   blocks in use  avail blocks");
    EXPECT_EQ(ls[3], "-----   ----   ---------   -------------  ------------");

    // Class rows: block size = 16 x (class + 1), and per class in-use + available fills
    // whole pools of 16,336 usable bytes.
    size_t i = 4, inUse2 = 0, allocatedBytes = 0, pools = 0;
    for (; i < ls.size() && !ls[i].empty(); i++) {
        unsigned cls, size;
        size_t npools, used, avail;
        // Fatal on a short parse, since the variables would otherwise be read uninitialised.
        ASSERT_EQ(std::sscanf(ls[i].c_str(), "%u %u %zu %zu %zu", &cls, &size, &npools, &used, &avail), 5) << ls[i];
        EXPECT_EQ(size, 16 * (cls + 1));
        // The division rounds down to whole blocks: for size 48 a pool holds 16336 / 48 = 340
        // blocks, so two pools must account for 680.
        EXPECT_EQ(used + avail, npools * (16336 / size)) << ls[i];
        if (cls == 2) inUse2 = used;
        allocatedBytes += used * size;
        pools += npools;
    }
    EXPECT_GE(inUse2, 400u);

    // Returns the index of the first line that starts with prefix. A miss records a failure and
    // returns 0, which keeps the caller's indexing in range while the test carries on.
    auto find = [&](const std::string &prefix) -> size_t {
        for (size_t k = 0; k < ls.size(); k++)
            if (ls[k].rfind(prefix, 0) == 0) return k;
        ADD_FAILURE() << "no line " << prefix << " in\n" << out;
        return 0;
    };
    size_t current = statValue(ls[find("# arenas allocated current")]);
    EXPECT_GE(current, 1u);
    EXPECT_EQ(statValue(ls[find("# arenas allocated total")]) - statValue(ls[find("# arenas reclaimed")]), current);
    // The count is part of the prefix, so this line must agree with the current arena count in its
    // label as well as in its value.
    EXPECT_EQ(statValue(ls[find(std::to_string(current) + " arenas * 1048576 bytes/arena")]), current * 1048576);
    // The summary is checked against totals gathered from the class rows, tying the two parts of
    // the report together.
    EXPECT_EQ(statValue(ls[find("# bytes in allocated blocks")]), allocatedBytes);
    EXPECT_EQ(statValue(ls[find("# bytes lost to pool headers")]), 48 * pools);

    // Each Total is the sum of the six (then three) lines above it.
    size_t first = find("# bytes in allocated blocks");
    size_t sum = 0;
    for (size_t k = first; k < first + 6; k++) sum += statValue(ls[k]);
    EXPECT_EQ(ls[first + 6].rfind("Total", 0), 0u);
    EXPECT_EQ(statValue(ls[first + 6]), sum);
    EXPECT_NE(out.find("\narena map counts\n"), std::string::npos);
    size_t root = find("# bytes lost to arena map root");
    EXPECT_EQ(statValue(ls[root]), 262144u);
    // Map memory is node count times node size. With one mid node and two bot nodes, root, mid and
    // bot take 262,144 bytes each, for a total of 786,432.
    EXPECT_EQ(statValue(ls[root + 1]), statValue(ls[find("# arena map mid nodes")]) * 262144);
    EXPECT_EQ(statValue(ls[root + 2]), statValue(ls[find("# arena map bot nodes")]) * 131072);
    EXPECT_EQ(statValue(ls[root + 3]), statValue(ls[root]) + statValue(ls[root + 1]) + statValue(ls[root + 2]));
}

}  // namespace

namespace {

// Switching the allocator of a running process is only safe in a child that frees
// nothing afterwards: each case installs a kind, prints the report on stderr and exits
// with the report's result.
[[noreturn]] void reportUnder(const char *kind) {
    _KvMem_InstallAllocatorKind(_KvMem_AllocatorKindFromName(kind));
    int printed = _KvObject_DebugMallocStats(stderr);
    // _Exit runs no destructors or atexit handlers and need not flush streams, so the output is
    // flushed explicitly first.
    std::fflush(stderr);
    std::_Exit(printed);
}

TEST(AllocStatsDeathTest, ReportFollowsTheObjectDomainsAllocator) {
    // This style re-executes the test binary for each death test instead of continuing in a plain
    // fork, so each kind is installed in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The match is a search within stderr, so ^ and $ are what make it cover the entire output.
    // The thresholds are fixed text, while the usage counts vary and only need to be digits.
    const char *mimallocReport =
        "^Small block threshold = 8192, in 73 size classes.\n"
        "Medium block threshold = 65536\n"
        "Large object max size = 16777216\n"
        "    Allocated Blocks: [0-9]+\n"
        "    Allocated Bytes: [0-9]+\n"
        "    Allocated Bytes w/ Overhead: [0-9]+\n"
        "    Bytes Reserved: [0-9]+\n"
        "    Bytes Committed: [0-9]+\n$";
    EXPECT_EXIT(reportUnder("mimalloc"), ::testing::ExitedWithCode(1), mimallocReport);
    EXPECT_EXIT(reportUnder("mimalloc_debug"), ::testing::ExitedWithCode(1), mimallocReport);
    // Only the start is anchored, as the rest of this report follows the header.
    EXPECT_EXIT(reportUnder("kvmalloc_debug"), ::testing::ExitedWithCode(1), "^Small block threshold = 512, in 32");
    // For the malloc kinds the report returns 0 and must leave stderr empty, which "^$" demands.
    EXPECT_EXIT(reportUnder("malloc"), ::testing::ExitedWithCode(0), "^$");
    EXPECT_EXIT(reportUnder("malloc_debug"), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
