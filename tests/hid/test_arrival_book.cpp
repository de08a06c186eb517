// The arrivals of interface paths that come back unchanged after a re-plug.
#include "hid/ArrivalBook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Arrivals = std::vector<std::uint32_t>;

// Raw strings keep the backslashes of the paths as they are.
const std::string Board = R"(\\?\hid#vid_fff8&pid_5a00&mi_00#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
const std::string Mouse = R"(\\?\hid#vid_046d&pid_c077#6&2c3d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
// The system's notices may spell the same path in upper case.
const std::string BoardAsNoticed = R"(\\?\HID#VID_FFF8&PID_5A00&MI_00#7&1A2B&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030})";

TEST(ArrivalBook, AnInterfaceThatStaysKeepsItsArrival)
{
    ArrivalBook book;
    EXPECT_EQ(book.Scanned({Board, Mouse}), (Arrivals{0, 0}));
    // Results follow the order of the paths passed in, not that of the previous scan.
    EXPECT_EQ(book.Scanned({Mouse, Board}), (Arrivals{0, 0}));
    EXPECT_EQ(book.Current(Board), 0u);
}

TEST(ArrivalBook, ARemovalNoticeEndsTheArrivalEvenWhenTheNextScanFindsThePathAgain)
{
    // Removed and back before anyone scanned: only the notice tells.
    ArrivalBook book;
    book.Scanned({Board, Mouse});
    // The notice must match the scanned path despite its upper case, or the count would stay at 0.
    book.Removed(BoardAsNoticed);
    EXPECT_EQ(book.Current(Board), 1u) << "an open of the old arrival is refused from now on";
    EXPECT_EQ(book.Scanned({Board, Mouse}), (Arrivals{1, 0}));
    // A second scan with the path still there must not raise the number again.
    EXPECT_EQ(book.Scanned({Board, Mouse}), (Arrivals{1, 0}));
}

TEST(ArrivalBook, AScanWithoutThePathEndsItsArrivalOnce)
{
    ArrivalBook book;
    book.Scanned({Board, Mouse});
    EXPECT_EQ(book.Scanned({Mouse}), (Arrivals{0}));
    // Board is already gone here, so this scan must not count a second removal; otherwise the next
    // result would be 2.
    EXPECT_EQ(book.Scanned({Mouse}), (Arrivals{0}));
    EXPECT_EQ(book.Scanned({Board, Mouse}), (Arrivals{1, 0}));
}

TEST(ArrivalBook, ANoticeAndAScanOfTheSameRemovalCountOnce)
{
    ArrivalBook book;
    book.Scanned({Board});
    book.Removed(Board);
    // The notice has already ended the arrival, so the empty scan adds nothing and Board returns
    // as 1.
    EXPECT_EQ(book.Scanned({}), Arrivals{});
    EXPECT_EQ(book.Scanned({Board}), (Arrivals{1}));
}

TEST(ArrivalBook, EveryRemovalBetweenTwoScansCounts)
{
    ArrivalBook book;
    book.Scanned({Board});
    book.Removed(Board);
    // No scan saw the path return in between, yet the second notice counts too: 0 becomes 1, then
    // 2.
    book.Removed(Board);
    EXPECT_EQ(book.Scanned({Board}), (Arrivals{2}));
}

}  // namespace
