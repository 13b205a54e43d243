// tests/capi/test_main.cpp: one runtime for every test of a program.
// The runtime comes up before the first test and is finalised after the last,
// so a leak or a crash in finalisation fails the program.

#include <gtest/gtest.h>

#include "Kavrel.h"

namespace {
class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Kv_Initialize(); }
    void TearDown() override { ASSERT_EQ(Kv_FinalizeEx(), 0); }
};
}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);
    return RUN_ALL_TESTS();
}
