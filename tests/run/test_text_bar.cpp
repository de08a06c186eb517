// The bar of the terminal's progress lines: its cells filled in proportion,
// never beyond its brackets whatever the counts.
#include "run/TextBar.h"

#include <gtest/gtest.h>

namespace {

struct BarCase {
    long long Done, Total;
    int Width;
    const char* Want;
};

TEST(TextBar, FillsInProportionWithinItsWidth)
{
    const BarCase cases[] = {
        {0, 100, 10, "[          ]"},
        {55, 100, 10, "[#####     ]"},   // a cell is filled once it is whole
        {100, 100, 10, "[##########]"},
        {15871, 15872, 24, "[####################### ]"},
        {150, 100, 4, "[####]"},         // more done than the total: full, not past the bracket
        {-5, 100, 4, "[    ]"},
        {0, 0, 4, "[    ]"},             // nothing to do: an empty bar, no division by zero
    };
    for (const BarCase& c : cases)
        EXPECT_EQ(TextBar(c.Done, c.Total, c.Width), c.Want) << c.Done << "/" << c.Total;
}

}  // namespace
