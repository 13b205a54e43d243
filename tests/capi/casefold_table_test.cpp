// tests/capi/casefold_table_test.cpp: the case folding of the character-type database over the
// whole code space, against the folding lists of the release the tables are made from (the
// range-list edition, the one that names every character of the release): the common and full
// entries, and the character itself where neither has one.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/unicode_ctype.h"
#include "ucd_ranges.h"

namespace {

TEST(CaseFoldTable, EveryCodePointFoldsAsTheReleaseLists) {
    const std::string ranges = std::string(KV_UCD_DIR) + "/18.0.0-ranges";
    std::map<uint32_t, std::vector<uint32_t>> fold = ucd::mappingList(ranges, "Case_Folding/C");
    for (auto &[c, to] : ucd::mappingList(ranges, "Case_Folding/F")) fold[c] = to;
    ASSERT_GT(fold.size(), 1400u);
    int wrong = 0;
    for (uint32_t c = 0; c < 0x110000 && wrong < 10; ++c) {
        auto it = fold.find(c);
        std::vector<uint32_t> want = it == fold.end() ? std::vector<uint32_t>{c} : it->second;
        Kv_UCS4 got[3];
        int n = _KvUnicode_FullFold(c, got);
        std::vector<uint32_t> have(got, got + n);
        if (have != want) {
            ADD_FAILURE() << std::hex << "U+" << c << " folds to " << (have.empty() ? 0 : have[0]) << " ("
                          << n << " code points), the lists say " << want[0] << " (" << want.size() << ")";
            ++wrong;
        }
    }
}

// Folding is closed: what a character folds to folds to itself.
TEST(CaseFoldTable, FoldingTwiceChangesNothing) {
    for (uint32_t c = 0; c < 0x110000; ++c) {
        Kv_UCS4 once[3], again[3];
        int n = _KvUnicode_FullFold(c, once);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(_KvUnicode_FullFold(once[i], again), 1) << std::hex << "U+" << c;
            ASSERT_EQ(again[0], once[i]) << std::hex << "U+" << c;
        }
    }
}

}  // namespace
