/*
 * Feeds ParseDeviceTables edited copies of the built-in text and checks what it refuses, what it
 * accepts and which tables become active. A BrokenFile breaks a rule by one or more line edits;
 * Apply makes them and reports where they fell, and the test then looks for the message and that
 * line number in the error. The remaining tests check the shape of the built-in tables, a full
 * change of values, and loading from a path. The edits find their lines by prefix, spacing
 * included, so reformatting the built-in text breaks them.
 */
#include "device/DeviceTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Blank lines are kept, so index + 1 is the line number in the text. A newline at the very end
// adds no extra line, which makes size() the number of the last line.
std::vector<std::string> Lines(std::string_view text)
{
    std::vector<std::string> lines;
    // The stream needs a std::string, as it cannot be built from a string_view here. The braces
    // keep this from being read as a function declaration.
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Ends the last line with a newline too, so splitting the result with Lines gives the same lines
// and numbers again.
std::string Join(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// One change of the built-in file: the first line starting with Find is
// replaced by Replace (removed when Replace is empty, or a new line inserted
// after it when Insert is set).
struct LineEdit {
    // Compared from the first column, with runs of spaces counted: "entry alt    1" needs all four
    // of them.
    std::string Find;
    std::string Replace;
    bool Insert = false;
};

// A case for the parser: the edits, and the message and line that its error must contain.
struct BrokenFile {
    const char* Name;
    // Applied in order, each on the result of the one before.
    std::vector<LineEdit> Edits;
    std::string Message;  // expected part of the error
    // Two more values are in use: -2 expects the first line that starts with "device 0xFFF4
    // 0x4705", and -3 the first bridge-range line. They serve rules that join two parts of the
    // file, where the error names a line other than the edited one.
    int LineOfEdit;       // index into Edits whose line the error names; -1: end of file
};

// Applies the edits; returns the text and the 1-based line of each edit.
std::pair<std::string, std::vector<int>> Apply(const std::vector<LineEdit>& edits)
{
    auto lines = Lines(BuiltInDeviceTablesText());
    // Line numbers are recorded as the edits are made and not adjusted later. An insertion or
    // removal must therefore not come before an already recorded line; the case with several edits
    // just replaces lines.
    std::vector<int> where;
    for (const auto& edit : edits) {
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.rfind(edit.Find, 0) == 0; });
        // An EXPECT, because ASSERT macros cannot be used in a function that returns a value. The
        // break below leaves the list of lines short, and the size check in the test then stops
        // the case.
        EXPECT_NE(it, lines.end()) << "no line starts with " << edit.Find;
        if (it == lines.end())
            break;
        // Worked out before the insertion or removal, which makes the iterator invalid.
        int line = static_cast<int>(it - lines.begin()) + 1;
        if (edit.Insert) {
            lines.insert(it + 1, edit.Replace);
            ++line;
        } else if (edit.Replace.empty()) {
            // The recorded number is where the removed line stood, which now belongs to the line
            // after it. Cases that remove a line expect the error at the end of the file instead.
            lines.erase(it);
        } else {
            *it = edit.Replace;
        }
        where.push_back(line);
    }
    return {Join(lines), where};
}

// A case should break one rule and keep the others, or another error may be reported first.
// RowInsideOnBoardRange, for example, still spans 512 IDs (0x4600 to 0x47FF), so the size rule
// holds and the overlap with 0x4705 in row 5 is what fails. OnBoardRangeTooSmall ends at 0x5BFE
// and so holds 511. SevenVendors has to move four rows from 0xFFF7 to 0xFFF6, since one row left
// behind would keep the eighth vendor in use.
const std::vector<BrokenFile> BrokenFiles = {
    {"UnknownItem", {{"on-board-range", "onboard-range 0xFFF8 0x5A00 0x5BFF"}}, "unknown item 'onboard-range'", 0},
    {"IdWithoutPrefix", {{"device 0xFFF0 0x4701", "device FFF0 0x4701 ext-download 0"}}, "IDs are written 0x", 0},
    {"IdTooLong", {{"device 0xFFF0 0x4701", "device 0xFFF0 0x14701 ext-download 0"}}, "IDs are written 0x", 0},
    {"UnknownMode", {{"device 0xFFF0 0x4701", "device 0xFFF0 0x4701 external 0"}}, "unknown mode 'external'", 0},
    {"VariantOutOfRange", {{"device 0xFFF0 0x4701", "device 0xFFF0 0x4701 ext-download 3"}}, "variant must be 0, 1 or 2", 0},
    {"FirstRowNotExtDownload", {{"device 0xFFF0 0x4701", "device 0xFFF0 0x4701 bootloader 0"}},
     "device row 1 must be ext-download variant 0", 0},
    {"VariantTwoBandBroken", {{"device 0xFFF7 0x4718", "device 0xFFF7 0x4718 on-board 1"}},
     "device row 24 must be on-board variant 2", 0},
    {"RepeatedPair", {{"device 0xFFF2 0x4703", "device 0xFFF0 0x4701 on-board 0"}},
     "device 0xFFF0 0x4701 repeats row 1", 0},
    {"RowMissing", {{"device 0xFFF4 0x4725", ""}}, "36 device rows, 37 needed", -1},
    {"RowTooMany", {{"device 0xFFF4 0x4725", "device 0xFFF1 0x4799 on-board 1", true}}, "more than 37 device rows", 0},
    {"NinthVendor", {{"device 0xFFF1 0x470A", "device 0xFFEE 0x470A on-board 1"}}, "more than 8 vendor IDs", 0},
    {"SevenVendors",
     {{"device 0xFFF7 0x4708", "device 0xFFF6 0x4708 on-board 0"},
      {"device 0xFFF7 0x4710", "device 0xFFF6 0x4710 on-board 1"},
      {"device 0xFFF7 0x4718", "device 0xFFF6 0x4718 on-board 2"},
      {"device 0xFFF7 0x4720", "device 0xFFF6 0x4720 on-board 1"}},
     "device rows use 7 vendor IDs, 8 needed", -1},
    {"RowInsideOnBoardRange", {{"on-board-range", "on-board-range 0xFFF4 0x4600 0x47FF"}},
     "device row 5 lies inside the on-board-range", -2},
    {"OnBoardRangeTooSmall", {{"on-board-range", "on-board-range 0xFFF8 0x5A00 0x5BFE"}},
     "on-board-range must hold 512 product IDs, not 511", 0},
    {"RangeBackwards", {{"on-board-range", "on-board-range 0xFFF8 0x5BFF 0x5A00"}}, "range ends before it starts", 0},
    {"OnBoardRangeTwice", {{"on-board-range", "on-board-range 0xFFF8 0x5A00 0x5BFF", true}},
     "second on-board-range", 0},
    {"OnBoardRangeMissing", {{"on-board-range", ""}}, "on-board-range missing", -1},
    {"NoBridgeRangeIsTheOnBoardRange", {{"bridge-range 0xFFF8", "bridge-range 0xFFF8 0x5A00 0x5BFE"}},
     "no bridge range equals the on-board-range", -3},
    {"SmallBridgeRangeOfThree", {{"bridge-range 0xFFF9", "bridge-range 0xFFF9 0x5100 0x5102"}},
     "must hold 2 product IDs, not 3", 0},
    {"FourBridgeVendors", {{"bridge-range 0xFFFA 0x5210", "bridge-range 0xFFFB 0x5210 0x5211"}},
     "bridge ranges must use three vendor IDs", 0},
    {"OnBoardVendorTwice", {{"bridge-range 0xFFF9", "bridge-range 0xFFF8 0x5100 0x5101"}},
     "the on-board vendor has no bridge range besides", 0},
    {"OverlappingBridgeRanges", {{"bridge-range 0xFFFA 0x5210", "bridge-range 0xFFFA 0x5201 0x5202"}},
     "overlaps the one on line", 0},
    {"FifthBridgeRange", {{"bridge-range 0xFFFA 0x5210", "bridge-range 0xFFFA 0x5300 0x5301", true}},
     "more than 4 bridge ranges", 0},
    {"ThreeBridgeRanges", {{"bridge-range 0xFFF9", ""}}, "3 bridge ranges, 4 needed", -1},
    {"DirectOpeningReportId", {{"opening direct", "opening direct 09 00 00 00 00 00 00 00"}},
     "the direct opening report has report ID 05", 0},
    {"BridgeOpeningNotZero", {{"opening bridge", "opening bridge 09 00 00 00 00 00 00 01"}}, "seven zero bytes", 0},
    {"BridgeOpeningMissing", {{"opening bridge", ""}}, "bridge opening report missing", -1},
    {"OpeningTwice", {{"opening direct", "opening direct 05 00 00 00 00 00 00 00", true}}, "second direct opening", 0},
    {"EntryRowOutOfOrder", {{"entry direct 3", "entry direct 4 05 51 5A 34 37 2D 33 00"}},
     "entry direct row 3 expected here, not '4'", 0},
    {"EntryRowShort", {{"entry direct 3", "entry direct 3 05 51 5A 34 37 2D 33"}}, "a report is 8 bytes", 0},
    {"EntryByteNotHex", {{"entry direct 3", "entry direct 3 05 51 5G 34 37 2D 33 00"}}, "'5G' is not a byte", 0},
    {"EntryByteThreeDigits", {{"entry direct 3", "entry direct 3 05 051 5A 34 37 2D 33 00"}}, "'051' is not a byte", 0},
    {"UnknownSequence", {{"entry direct 3", "entry master 3 05 51 5A 34 37 2D 33 00"}}, "unknown entry sequence 'master'", 0},
    {"AltReportId", {{"entry alt    1", "entry alt 1 09 51 5A 34 37 2D 31 00"}}, "rows of entry alt have report ID 05", 0},
    {"BridgeReportId", {{"entry bridge 4", "entry bridge 4 05 51 5A 34 37 2D 34 00"}},
     "rows of entry bridge have report ID 09", 0},
    {"NinthEntryRow", {{"entry alt    8", "entry alt 9 05 51 5A 34 37 2D 39 00", true}}, "entry alt has more than 8 rows", 0},
    {"EntryRowMissing", {{"entry alt    8", ""}}, "entry alt has 7 rows, 8 needed", -1},
    {"SharedRowDiffers", {{"entry slave  3", "entry slave 3 05 51 5A 34 37 2D 33 01"}},
     "entry slave row 3 must equal row 3 of the other tables", 0},
    {"LastSharedRowDiffers", {{"entry alt    8", "entry alt 8 05 51 5A 34 37 2D 38 01"}},
     "entry alt row 8 must equal row 8", 0},
    {"SlaveRowSixNotDirect", {{"entry slave  6", "entry slave 6 05 51 5A 34 37 2D 36 41"}},
     "entry slave row 6 must equal row 6 of entry direct", 0},
    {"BridgeRowSixLikeDirect", {{"entry bridge 6", "entry bridge 6 09 51 5A 34 37 2D 36 44"}},
     "entry bridge row 6 must differ", 0},
    {"AltRowSixLikeBridge", {{"entry alt    6", "entry alt 6 05 51 5A 34 37 2D 36 42"}}, "entry alt row 6 must differ", 0},
    {"AltRowSevenDiffers", {{"entry alt    7", "entry alt 7 05 51 5A 34 37 2D 37 01"}},
     "entry alt row 7 must equal row 7 of entry bridge", 0},
    {"SlaveRowSevenShared", {{"entry slave  7", "entry slave 7 05 51 5A 34 37 2D 37 00"}},
     "entry slave row 7 must differ", 0},
};

// Has no state of its own; a case starts from a new copy of the built-in text.
class BrokenTables : public testing::TestWithParam<BrokenFile> {};

TEST_P(BrokenTables, AreRefusedNamingTheProblemAndItsLine)
{
    const BrokenFile& broken = GetParam();
    auto [text, where] = Apply(broken.Edits);
    // Guards the index into the recorded lines further down, in case an edit did not find its
    // line.
    ASSERT_EQ(where.size(), broken.Edits.size());

    DeviceTables out;
    out.OnBoardRange.VendorID = 0x1234;  // must survive a refused parse
    std::string error;
    EXPECT_FALSE(ParseDeviceTables(text, out, error));
    // Searches for a part of the message, as the full error also carries the line and may add
    // details.
    EXPECT_NE(error.find(broken.Message), std::string::npos) << error;
    EXPECT_EQ(out.OnBoardRange.VendorID, 0x1234);
    // Together with the planted vendor ID this shows that the parser fills the caller's tables
    // just on success: row 1 comes early in the file, so writing rows while reading would leave a
    // value here in cases that fail later.
    EXPECT_EQ(out.DeviceTable[0].VendorID, 0);

    std::string expectedLine;
    if (broken.LineOfEdit >= 0) {
        expectedLine = "line " + std::to_string(where[static_cast<std::size_t>(broken.LineOfEdit)]) + ":";
    } else if (broken.LineOfEdit == -1) {
        // Counted in the edited text: with one row removed, the end lies one line earlier than in
        // the built-in file.
        expectedLine = "line " + std::to_string(Lines(text).size()) + " (end of file):";
    } else {
        // Errors found after reading name a line of the file other than the edited one.
        const auto lines = Lines(text);
        // The search runs over the edited text, so the number fits what the parser was given.
        const std::string prefix = broken.LineOfEdit == -2 ? "device 0xFFF4 0x4705" : "bridge-range";
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        expectedLine = "line " + std::to_string(it - lines.begin() + 1) + ":";
    }
    EXPECT_NE(error.find(expectedLine), std::string::npos) << error << " (wanted " << expectedLine << ")";
}

INSTANTIATE_TEST_SUITE_P(DeviceTables, BrokenTables, testing::ValuesIn(BrokenFiles),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(DeviceTables, BuiltInTablesHaveTheFixedComposition)
{
    const DeviceTables& t = BuiltInDeviceTables();
    struct Band {
        int First, Last, Mode, Variant;
    };
    // Row numbers are 1-based and both ends belong to the band. The sizes 1 + 1 + 7 + 14 + 2 + 12
    // add up to the 37 rows, so no row is left unchecked.
    const Band bands[] = {{1, 1, 0, 0}, {2, 2, 1, 0}, {3, 9, 2, 0}, {10, 23, 2, 1}, {24, 25, 2, 2}, {26, 37, 2, 1}};
    for (const Band& b : bands)
        for (int row = b.First; row <= b.Last; ++row) {
            const auto& r = t.DeviceTable[static_cast<std::size_t>(row - 1)];
            EXPECT_EQ(r.Mode, b.Mode) << "row " << row;
            EXPECT_EQ(r.Variant, b.Variant) << "row " << row;
        }

    // Sets drop duplicates, so their sizes test two rules at once: eight distinct vendors, and as
    // many distinct ID pairs as there are rows.
    std::set<std::uint16_t> vendors;
    std::set<std::pair<std::uint16_t, std::uint16_t>> pairs;
    for (const auto& r : t.DeviceTable) {
        vendors.insert(r.VendorID);
        pairs.insert({r.VendorID, r.ProductID});
        // Both ends count as inside. A device in the on-board range must not have a table row as
        // well.
        const bool inside = r.VendorID == t.OnBoardRange.VendorID && r.ProductID >= t.OnBoardRange.FirstProductID &&
                            r.ProductID <= t.OnBoardRange.LastProductID;
        EXPECT_FALSE(inside);
    }
    EXPECT_EQ(vendors.size(), 8u);
    EXPECT_EQ(pairs.size(), DeviceTableRows);
    // Last minus first is 511 because both ends belong to the range, which makes 512 product IDs.
    EXPECT_EQ(t.OnBoardRange.LastProductID - t.OnBoardRange.FirstProductID, 511);

    // All three values must agree; a bridge range that merely overlaps the on-board range does not
    // count.
    const bool onBoardIsBridge = std::any_of(t.BridgeIdRanges.begin(), t.BridgeIdRanges.end(), [&](const IdRange& r) {
        return r.VendorID == t.OnBoardRange.VendorID && r.FirstProductID == t.OnBoardRange.FirstProductID &&
               r.LastProductID == t.OnBoardRange.LastProductID;
    });
    EXPECT_TRUE(onBoardIsBridge);

    const FeatureReport direct{5, 0, 0, 0, 0, 0, 0, 0};
    const FeatureReport bridge{9, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(t.DirectOpeningReport, direct);
    EXPECT_EQ(t.BridgeOpeningReport, bridge);
    // Byte 0 of a row is its report ID: 9 for the bridge sequence and 5 for the three others.
    for (std::size_t row = 0; row < 8; ++row) {
        EXPECT_EQ(t.BridgeEntrySequence[row][0], 9);
        EXPECT_EQ(t.DirectEntrySequence[row][0], 5);
        EXPECT_EQ(t.SlaveEntrySequence[row][0], 5);
        EXPECT_EQ(t.AltEntrySequence[row][0], 5);
    }
    // Where Direct and Slave part: row 7 only.
    for (std::size_t row = 0; row < 8; ++row)
        EXPECT_EQ(t.DirectEntrySequence[row] == t.SlaveEntrySequence[row], row != 6) << "row " << row + 1;
}

TEST(DeviceTables, BuiltInValuesArePlaceholdersMarkedAsSuch)
{
    const std::string text(BuiltInDeviceTablesText());
    EXPECT_NE(text.find("PLACEHOLDER"), std::string::npos);
    // Guard values spell QZ47.
    const FeatureReport& row = BuiltInDeviceTables().DirectEntrySequence[0];
    // Skips the report ID in byte 0 and takes bytes 1 to 4; the end iterator is exclusive.
    EXPECT_EQ(std::string(row.begin() + 1, row.begin() + 5), "QZ47");
}

TEST(DeviceTables, OtherValuesOfTheSameShapeAreTakenAsWritten)
{
    // The guard byte has to change in all the tables together, because rows shared between
    // sequences must stay equal. The loop ends once no match is left, as the replacement does not
    // contain the searched text.
    std::string text(BuiltInDeviceTablesText());
    // Another guard byte in every table and another on-board range.
    for (std::size_t at; (at = text.find(" 51 5A 34 37 ")) != std::string::npos;)
        text.replace(at, 13, " 52 5A 34 37 ");
    // The on-board range and its bridge range change as a pair, since the parser refuses a file in
    // which no bridge range equals the on-board one. The new range 0x0200 to 0x03FF again holds
    // 512 IDs.
    const std::string range = "on-board-range 0xFFF8 0x5A00 0x5BFF";
    const std::string bridge = "bridge-range 0xFFF8 0x5A00 0x5BFF";
    text.replace(text.find(range), range.size(), "on-board-range 0xFFF8 0x0200 0x03FF");
    text.replace(text.find(bridge), bridge.size(), "bridge-range 0xFFF8 0x0200 0x03FF");

    DeviceTables out;
    std::string error;
    ASSERT_TRUE(ParseDeviceTables(text, out, error)) << error;
    // Row 7 of the slave sequence, first byte after the report ID: 0x51 was replaced by 0x52.
    EXPECT_EQ(out.SlaveEntrySequence[6][1], 0x52);
    EXPECT_EQ(out.OnBoardRange.FirstProductID, 0x0200);
    // Index 1 shows that the bridge ranges keep their order from the file.
    EXPECT_EQ(out.BridgeIdRanges[1].LastProductID, 0x03FF);
    // The last row was not edited and must still match the built-in one.
    EXPECT_EQ(out.DeviceTable[36].ProductID, BuiltInDeviceTables().DeviceTable[36].ProductID);
}

// Returns the full path, and a file already there under that name is overwritten.
std::string WriteTemp(const std::string& name, const std::string& text)
{
    const std::string path = testing::TempDir() + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anyone opens the path. Binary mode keeps the line ends as they are in the text.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(DeviceTables, ActiveTablesAreTheOverrideWhenGivenElseTheBuiltIn)
{
    std::string error;
    // Compares addresses: the built-in object itself must come back, not an equal copy.
    EXPECT_EQ(ActiveDeviceTables("", error), &BuiltInDeviceTables());

    std::string text(BuiltInDeviceTablesText());
    // The 20 characters are the length of the searched prefix, so the mode and variant behind it
    // stay in place. Just the product ID changes, and the file remains valid.
    text.replace(text.find("device 0xFFF0 0x4701"), 20, "device 0xFFF0 0x0042");
    const DeviceTables* loaded = ActiveDeviceTables(WriteTemp("qz47-good.conf", text), error);
    ASSERT_NE(loaded, nullptr) << error;
    // The loaded tables must live in an object of their own, or loading would overwrite the
    // built-in ones.
    EXPECT_NE(loaded, &BuiltInDeviceTables());
    EXPECT_EQ(loaded->DeviceTable[0].ProductID, 0x0042);

    const std::string missing = testing::TempDir() + "qz47-no-such-file.conf";
    EXPECT_EQ(ActiveDeviceTables(missing, error), nullptr);
    // The path has to appear in the error, so that a user can see which file was not found.
    EXPECT_NE(error.find(missing), std::string::npos) << error;

    const std::string broken = WriteTemp("qz47-broken.conf", "# nothing else\nbogus 1\n");
    // Removes the text left by the missing file, so the check below sees just the message of this
    // call.
    error.clear();
    EXPECT_EQ(ActiveDeviceTables(broken, error), nullptr);
    // The error puts the path in front of the parser's own message, which carries the line number.
    EXPECT_NE(error.find(broken + ": device tables, line 2: unknown item 'bogus'"), std::string::npos) << error;
    // The built-in tables are untouched by a refused override.
    EXPECT_EQ(BuiltInDeviceTables().DeviceTable[0].ProductID, 0x4701);
}

}  // namespace
