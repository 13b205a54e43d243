// tests/capi/blocks_output_buffer_test.cpp: the output collector of the compression loops:
// the growth schedule, exact limits, the gapless-growth check and the 32-bit window over a
// large first block (with a small slice size standing in for the 32-bit maximum).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Kavrel.h"
#include "internal/blocks_output_buffer.h"
#include "test_support.h"

namespace {

// Drives the collector the way a compression loop would. Begin hands out the first block through
// next, the caller fills it, Grow supplies another once no room is left, and Complete, told how
// many bytes of the last block are unused, returns the bytes object. The buffer record carries the
// capacity and block count between calls, so Begin has to come first, and Complete or Discard ends
// the sequence with writer null. The window functions wrap the same record and add a count of
// bytes allocated but not yet offered.
TEST(BlocksOutputBuffer, ScheduleGrowsTo256MiBAndStays) {
    const int64_t expected[] = {32768, 65536, 262144, 1048576, 4194304, 8388608, 16777216, 16777216, 33554432,
                                33554432, 33554432, 33554432, 67108864, 67108864, 134217728, 134217728, 268435456};
    for (int i = 0; i < 17; ++i) EXPECT_EQ(_BlocksOutputBuffer_BlockSize(i), expected[i]) << i;
    // Indexes past the seventeen listed sizes keep the last one, so a long output goes on growing
    // by 268435456 bytes a block.
    EXPECT_EQ(_BlocksOutputBuffer_BlockSize(17), 268435456);
    EXPECT_EQ(_BlocksOutputBuffer_BlockSize(1000), 268435456);
}

// A limit of -1 means no limit. Used size is total capacity minus the free bytes the caller
// reports: 32768 + 65536 + 262144 = 360448, less 262140 free, gives 98308.
TEST(BlocksOutputBuffer, UnlimitedBlocksFollowTheSchedule) {
    _BlocksOutputBuffer buf{};
    void *next = nullptr;
    ASSERT_EQ(_BlocksOutputBuffer_Begin(&buf, -1, &next), 32768);
    memset(next, 'a', 32768);
    ASSERT_EQ(_BlocksOutputBuffer_Grow(&buf, &next, 0), 65536);
    memset(next, 'b', 65536);
    ASSERT_EQ(_BlocksOutputBuffer_Grow(&buf, &next, 0), 262144);
    memcpy(next, "tail", 4);
    EXPECT_EQ(_BlocksOutputBuffer_UsedSize(&buf, 262144 - 4), 32768 + 65536 + 4);
    // Completing with most of the last block free keeps exactly what was produced.
    KvObject *r = _BlocksOutputBuffer_Complete(&buf, 262144 - 4);
    ASSERT_NE(r, nullptr) << kvtest::pendingMessage();
    ASSERT_EQ(KvBytes_GET_SIZE(r), 32768 + 65536 + 4);
    const char *s = KvBytes_AS_STRING(r);
    EXPECT_EQ(s[0], 'a');
    EXPECT_EQ(s[32767], 'a');
    EXPECT_EQ(s[32768], 'b');
    EXPECT_EQ(std::string(s + 32768 + 65536, 4), "tail");
    EXPECT_EQ(buf.writer, nullptr);
    Kv_DECREF(r);
}

TEST(BlocksOutputBuffer, LimitsAreExact) {
    struct Case {
        int64_t limit;
        int64_t first;
        // With a limit of 40000 the first block takes 32768, and the second is cut from the
        // scheduled 65536 to the remaining 7232.
        int64_t second;   // -1: the caller stops after the first block
    } cases[] = {{0, 0, -1}, {100, 100, -1}, {32768, 32768, -1}, {40000, 32768, 7232}};
    for (const Case &c : cases) {
        _BlocksOutputBuffer buf{};
        void *next = nullptr;
        ASSERT_EQ(_BlocksOutputBuffer_Begin(&buf, c.limit, &next), c.first) << c.limit;
        if (c.second >= 0) {
            // Reaching the limit is the caller's signal to stop, so the first block must not
            // already fill it when a second one is expected.
            ASSERT_NE(_BlocksOutputBuffer_UsedSize(&buf, 0), c.limit);
            ASSERT_EQ(_BlocksOutputBuffer_Grow(&buf, &next, 0), c.second) << c.limit;
        }
        EXPECT_EQ(_BlocksOutputBuffer_UsedSize(&buf, 0), c.limit);
        KvObject *r = _BlocksOutputBuffer_Complete(&buf, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(KvBytes_GET_SIZE(r), c.limit);
        Kv_DECREF(r);
    }
}

TEST(BlocksOutputBuffer, GrowingWithFreeSpaceLeftIsRefused) {
    _BlocksOutputBuffer buf{};
    void *next = nullptr;
    ASSERT_EQ(_BlocksOutputBuffer_Begin(&buf, -1, &next), 32768);
    // Kept to show that a refused Grow leaves the caller's write position alone, along with the
    // capacity and block count.
    void *before = next;
    EXPECT_EQ(_BlocksOutputBuffer_Grow(&buf, &next, 1), -1);
    ASSERT_TRUE(KvErr_ExceptionMatches(KvExc_SystemError));
    EXPECT_EQ(kvtest::pendingMessage(), "SystemError: avail_out is non-zero in _BlocksOutputBuffer_Grow().");
    EXPECT_EQ(next, before);
    EXPECT_EQ(buf.capacity, 32768);
    EXPECT_EQ(buf.block_count, 1);
    _BlocksOutputBuffer_Discard(&buf);
    EXPECT_EQ(buf.writer, nullptr);
    _BlocksOutputBuffer_Discard(&buf);   // a second discard is harmless
}

TEST(BlocksOutputWindow, LargeFirstBlockIsOfferedInSlices) {
    // 1300 bytes over slices of at most 1000: the scaled form of 5 GiB over 32-bit counts.
    constexpr int64_t kSlice = 1000;
    _BlocksOutputBuffer buf{};
    _BlocksOutputWindow win{};
    void *next = nullptr;
    uint32_t free32 = 0;
    // Begin returns the size of the whole first block, while free32 holds just the slice offered
    // now: 1000 of 1300, with 300 kept in win.left.
    ASSERT_EQ(_BlocksOutputWindow_Begin(&buf, &win, 1300, &next, &free32, kSlice), 1300);
    EXPECT_EQ(free32, 1000u);
    EXPECT_EQ(win.left, 300);
    auto *start = static_cast<uint8_t *>(next);
    memset(start, 'x', 1000);
    free32 = 0;
    // Nothing is allocated here. The remaining 300 bytes of the first block are offered, starting
    // right after the first slice.
    ASSERT_EQ(_BlocksOutputWindow_Grow(&buf, &win, &next, &free32, kSlice), 300);
    EXPECT_EQ(next, start + 1000);
    EXPECT_EQ(free32, 300u);
    EXPECT_EQ(win.left, 0);
    memset(next, 'y', 300);
    free32 = 0;
    // With win.left at 0 this is a real growth. It gives the second scheduled size, 65536, and
    // that block is not cut to kSlice.
    ASSERT_EQ(_BlocksOutputWindow_Grow(&buf, &win, &next, &free32, kSlice), 65536);
    EXPECT_EQ(free32, 65536u);
    memcpy(next, "zz", 2);
    KvObject *r = _BlocksOutputWindow_Complete(&buf, &win, free32 - 2);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(KvBytes_GET_SIZE(r), 1302);
    EXPECT_EQ(KvBytes_AS_STRING(r)[999], 'x');
    EXPECT_EQ(KvBytes_AS_STRING(r)[1000], 'y');
    EXPECT_EQ(std::string(KvBytes_AS_STRING(r) + 1300, 2), "zz");
    Kv_DECREF(r);
}

// Of 2500 bytes 1000 were offered and 400 written, so 600 offered and 1500 unoffered bytes are
// free. Leaving out win.left would give a result of 1900 bytes, not 400.
TEST(BlocksOutputWindow, CompletionSubtractsTheUnofferedPart) {
    _BlocksOutputBuffer buf{};
    _BlocksOutputWindow win{};
    void *next = nullptr;
    uint32_t free32 = 0;
    ASSERT_EQ(_BlocksOutputWindow_Begin(&buf, &win, 2500, &next, &free32, 1000), 2500);
    memset(next, 'q', 400);
    KvObject *r = _BlocksOutputWindow_Complete(&buf, &win, free32 - 400);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KvBytes_GET_SIZE(r), 400);
    Kv_DECREF(r);
}

}  // namespace
