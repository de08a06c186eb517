// Why no target was found.
#include "run/DeviceSurvey.h"

#include "core/Controls.h"

#include <gtest/gtest.h>

namespace {

// The IDs are the same for all entries, so the tests tell interfaces apart by mode and path.
// NoMode marks one that matches no identity in the device tables.
SurveyedInterface Interface(int mode, const char* path)
{
    SurveyedInterface entry;
    entry.Info.Path = path;
    entry.Info.VendorID = 0xFFF0;
    entry.Info.ProductID = 0x4701;
    entry.Mode = mode;
    return entry;
}

// The line break after each line keeps the end of one and the start of the next from forming a
// phrase that a search would wrongly find.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST(WhyNoTarget, NoInterfaceCarriesTheProtocol)
{
    DeviceSurvey survey;
    // Four interfaces are counted but Capable stays empty, which is what selects this answer.
    survey.Interfaces = 4;
    const std::string text = Joined(WhyNoTarget(survey, NoMode, ""));
    EXPECT_NE(text.find("None of the 4 HID interfaces can carry the download protocol"), std::string::npos) << text;
}

TEST(WhyNoTarget, InterfacesMatchNoIdentityOfTheTablesInUse)
{
    DeviceSurvey survey;
    survey.Interfaces = 3;
    survey.Capable = {Interface(NoMode, "sim:0001:download")};
    const std::string builtIn = Joined(WhyNoTarget(survey, NoMode, ""));
    EXPECT_NE(builtIn.find("built-in device tables, which are placeholders"), std::string::npos) << builtIn;
    EXPECT_NE(builtIn.find("--device-table FILE"), std::string::npos) << builtIn;
    // The last argument is the table file in use, and when it is empty the built-in tables are
    // meant. A mode is asked for this time, but with no interface identified the tables are still
    // what gets explained.
    const std::string file = Joined(WhyNoTarget(survey, ExtDownload, "/etc/real.conf"));
    EXPECT_NE(file.find("the device tables of /etc/real.conf"), std::string::npos) << file;
    EXPECT_EQ(file.find("placeholders"), std::string::npos) << file;
}

TEST(WhyNoTarget, AWrongModeNamesTheTargetsFound)
{
    DeviceSurvey survey;
    // The second interface has no mode, so the message must leave it out and stay a single line.
    survey.Capable = {Interface(ExtDownload, "sim:0001:download"), Interface(NoMode, "sim:0002:download")};
    const auto lines = WhyNoTarget(survey, OnBoard, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Found a target of the mode 'ext': FFF0:4701 at sim:0001:download (--mode ext)");
    // A target of the wanted mode is there, so there is nothing to explain and the list is empty.
    EXPECT_TRUE(WhyNoTarget(survey, ExtDownload, "").empty());
}

}  // namespace
