// The message for a device the system refused, with built-in and other tables.
#include "hid/AccessHint.h"

#include <gtest/gtest.h>

namespace {

const std::string Refused =
    "No permission to open /dev/hidraw3. Install the udev rule 70-qz47flash.rules (cmake --install ...).";

TEST(AccessHint, BuiltInTablesKeepTheMessage)
{
    EXPECT_EQ(AccessHint(Refused, ""), Refused);
}

TEST(AccessHint, OtherTablesNameTheCommandThatWritesTheirRule)
{
    const std::string hint = AccessHint(Refused, "real.conf");
    EXPECT_EQ(hint.rfind("No permission to open /dev/hidraw3. ", 0), 0u) << hint;
    EXPECT_NE(hint.find("qz47flash-cli udev-rules --device-table real.conf"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("cmake --install"), std::string::npos) << hint;  // that rule would not help
}

TEST(AccessHint, OtherFailuresAreLeftAlone)
{
    const std::string gone = "/dev/hidraw3 is no longer present.";
    EXPECT_EQ(AccessHint(gone, "real.conf"), gone);
}

}  // namespace
