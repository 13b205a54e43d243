// tests/capi/winapi_mapping_cuts_test.cpp: a mapping made while a cut of its file is under way
// (another open marked as cutting, as another program's cut is) waits for the cut to end and
// is made as if after it; a cut that stays under way, its program stopped in the middle,
// refuses the mapping as a busy file would, until it goes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support.h"
#include "../../windows/winapi.h"
#include "../../windows/winapi_mapping.h"
#include "../../windows/winapi_share.h"

namespace {

namespace w = kv::win;

using kvtest::TempDir;

constexpr DWORD kPageReadWrite = 0x04;

struct CutFixture {
    TempDir dir{"kvcuts"};
    std::string path = dir.path() + "/mapped";
    int64_t page = w::MappingGranularity();
    int fd = -1, cutter = -1;

    CutFixture() {
        EXPECT_TRUE(kvtest::writeFile(path, std::string(static_cast<size_t>(4 * page), 'a'), 0600));
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        cutter = open(path.c_str(), O_RDWR | O_CLOEXEC);   // an open of its own, as another program's
    }
    ~CutFixture() {
        close(fd);
        close(cutter);
    }
    int64_t size() const {
        struct stat st{};
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    /// Cuts the file to one page a moment from now, then ends the cut marked already.
    std::thread cutSoon() {
        return std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(ftruncate(cutter, page), 0);
            w::UnmarkCut(cutter);
        });
    }
};

TEST(MappingCuts, AMappingOfTheWholeFileTakesWhatTheCutLeft) {
    CutFixture f;
    ASSERT_TRUE(w::MarkCut(f.cutter));
    std::thread cut = f.cutSoon();
    HANDLE mapping = w::CreateFileMappingW(w::HandleOfDescriptor(f.fd), nullptr, kPageReadWrite, 0, 0, nullptr);
    cut.join();
    ASSERT_NE(mapping, nullptr);
    // The mapping is one page long: a view of more reaches past its end.
    EXPECT_EQ(w::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(2 * f.page)), nullptr);
    void *view = w::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(static_cast<const char *>(view)[f.page - 1], 'a');
    EXPECT_TRUE(w::UnmapViewOfFile(view));
    EXPECT_TRUE(w::CloseHandle(mapping));
}

TEST(MappingCuts, AMappingOfASizeGivenGrowsTheFileBackAfterTheCut) {
    CutFixture f;
    ASSERT_TRUE(w::MarkCut(f.cutter));
    std::thread cut = f.cutSoon();
    HANDLE mapping = w::CreateFileMappingW(w::HandleOfDescriptor(f.fd), nullptr, kPageReadWrite, 0,
                                           static_cast<DWORD>(4 * f.page), nullptr);
    cut.join();
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(f.size(), 4 * f.page);
    auto *view = static_cast<char *>(w::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 'a');
    EXPECT_EQ(view[4 * f.page - 1], '\0');   // grown back: the cut took the rest
    EXPECT_EQ(w::ViewLostPages(view), 0);
    // And the mapping now keeps the file from another cut.
    EXPECT_EQ(w::SetFileLengthByHandle(w::HandleOfDescriptor(f.cutter), f.page), 0);
    EXPECT_EQ(w::GetLastError(), ERROR_USER_MAPPED_FILE);
    EXPECT_TRUE(w::UnmapViewOfFile(view));
    EXPECT_TRUE(w::CloseHandle(mapping));
}

TEST(MappingCuts, ACutThatStaysUnderWayRefusesTheMappingUntilItGoes) {
    CutFixture f;
    ASSERT_TRUE(w::MarkCut(f.cutter));
    EXPECT_EQ(w::CreateFileMappingW(w::HandleOfDescriptor(f.fd), nullptr, kPageReadWrite, 0, 0, nullptr), nullptr);
    EXPECT_EQ(w::GetLastError(), ERROR_SHARING_VIOLATION);
    w::UnmarkCut(f.cutter);
    HANDLE mapping = w::CreateFileMappingW(w::HandleOfDescriptor(f.fd), nullptr, kPageReadWrite, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    EXPECT_TRUE(w::CloseHandle(mapping));
}

}  // namespace
