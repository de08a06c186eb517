/*
 * Turns the text of the device tables into a DeviceTables value and accepts it only if its whole
 * structure fits the fixed shape expected here. TablesParser goes through the text once: ParseLine
 * hands each line to the parser of its item, which checks it and stores it in a working copy, and
 * CheckWhole then compares items with each other. The first problem stops the work and becomes the
 * error text with its line. ParseDeviceTables runs one fresh parser per text, LoadDeviceTables
 * feeds it a file, and ActiveDeviceTables chooses between a file and the compiled-in text.
 */
#include "device/DeviceTables.h"

#include "core/Utf8Path.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int ModeExtDownload = 0;
constexpr int ModeBootLoader = 1;
constexpr int ModeOnBoard = 2;

// The fixed shape of the table: mode and variant of each stretch of rows.
struct Band {
    std::size_t firstRow;  // 1-based, inclusive
    std::size_t lastRow;
    int mode;
    int variant;
};
// The bands follow each other without gaps and end at row 37, which is DeviceTableRows, so a
// change to that constant needs a change here too. Row 24, for example, falls in the fifth band
// and must be on-board variant 2.
constexpr std::array<Band, 6> Composition{{
    {1, 1, ModeExtDownload, 0},
    {2, 2, ModeBootLoader, 0},
    {3, 9, ModeOnBoard, 0},
    {10, 23, ModeOnBoard, 1},
    {24, 25, ModeOnBoard, 2},
    {26, 37, ModeOnBoard, 1},
}};
// An exact number, checked from two sides: ParseDevice refuses the row that brings in a ninth
// vendor ID, and CheckComplete refuses a table that ends with fewer than eight.
constexpr std::size_t VendorCount = 8;
constexpr int OnBoardRangeSize = 512;
constexpr int SmallBridgeRangeSize = 2;

constexpr std::uint8_t DirectReportID = 5;
constexpr std::uint8_t BridgeReportID = 9;

// The entry sequences in the order of the file's names.
enum Sequence { SeqBridge, SeqDirect, SeqSlave, SeqAlt, SequenceCount };
// Indexed by Sequence, and a name's position is also the index into Sequences(), so the enum,
// these names and that array must keep one order.
constexpr std::array<const char*, SequenceCount> SequenceNames{"bridge", "direct", "slave", "alt"};
// The position of a name is the mode number stored in the row: on-board is at index 2, which is
// ModeOnBoard.
constexpr std::array<const char*, 3> ModeNames{"ext-download", "bootloader", "on-board"};

const Band& BandOfRow(std::size_t row)
{
    for (const Band& band : Composition)
        if (row >= band.firstRow && row <= band.lastRow)
            return band;
    // Not reached from ParseDevice, which refuses a row past the table's end before it asks for
    // the band; it gives the function a result on every path.
    return Composition.back();
}

std::string Hex4(unsigned value)
{
    // Six characters and the terminating zero fit, because the mask below limits the value to four
    // digits.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
    return text;
}

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    // Without a '#', find returns npos and substr keeps the whole line. Blank lines and pure
    // comment lines give no words, and Parse skips them. A carriage return counts as white space
    // here, so files with Windows line ends read the same.
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

bool ParseHexDigits(const std::string& text, std::size_t maxDigits, unsigned& value)
{
    // The digit limit also bounds the value: four digits give at most 0xFFFF, two at most 0xFF, so
    // the callers' narrowing casts lose nothing.
    if (text.empty() || text.size() > maxDigits)
        return false;
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Each digit moves the earlier ones up by one hexadecimal place: "1F" gives 1, then 1 * 16
        // + 15 = 31.
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

bool ParseId(const std::string& text, std::uint16_t& id)
{
    unsigned value = 0;
    // The length test comes first, so text[0] and text[1] exist when they are read and at least
    // one digit follows the prefix.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') ||
        !ParseHexDigits(text.substr(2), 4, value))
        return false;
    id = static_cast<std::uint16_t>(value);
    return true;
}

// Reads the tables line by line, checking each line as it comes, then the
// rules that tie the items together.
class TablesParser {
public:
    // A parser object serves one text only, since its counters and line numbers are not reset
    // between calls.
    bool Parse(std::string_view text, DeviceTables& out, std::string& error)
    {
        std::istringstream in{std::string(text)};
        for (std::string line; std::getline(in, line);) {
            ++lineNo_;
            const auto words = Words(line);
            if (!words.empty() && !ParseLine(words))
                break;
        }
        // The results of ParseLine and CheckWhole need no separate flag: each failure goes through
        // Fail, which fills error_, and an empty error_ means success. The checks of the whole are
        // skipped after a bad line, as they rely on complete tables.
        if (error_.empty())
            CheckWhole();
        if (!error_.empty()) {
            error = error_;
            return false;
        }
        // The caller's tables are written only here, after every check has passed, so a failed
        // parse cannot leave them half filled.
        out = tables_;
        return true;
    }

private:
    // Line 0 stands for the end of the file.
    bool Fail(int line, const std::string& problem)
    {
        if (line == 0)
            error_ = "device tables, line " + std::to_string(lineNo_) + " (end of file): " + problem;
        else
            error_ = "device tables, line " + std::to_string(line) + ": " + problem;
        return false;
    }
    bool Fail(const std::string& problem) { return Fail(lineNo_, problem); }
    bool FailAtEnd(const std::string& problem) { return Fail(0, problem); }

    bool ParseLine(const std::vector<std::string>& w)
    {
        const std::string& item = w[0];
        if (item == "device")
            return ParseDevice(w);
        if (item == "on-board-range")
            return ParseOnBoardRange(w);
        if (item == "bridge-range")
            return ParseBridgeRange(w);
        if (item == "opening")
            return ParseOpening(w);
        if (item == "entry")
            return ParseEntry(w);
        return Fail("unknown item '" + item + "'");
    }

    bool ParseDevice(const std::vector<std::string>& w)
    {
        if (w.size() != 5)
            return Fail("'device' needs vendor ID, product ID, mode and variant");
        // Tested before the row is stored, which keeps rows_ a valid index into DeviceTable and
        // rowLines_ below.
        if (rows_ == DeviceTableRows)
            return Fail("more than " + std::to_string(DeviceTableRows) + " device rows");
        DeviceTableRow row;
        if (!ParseId(w[1], row.VendorID) || !ParseId(w[2], row.ProductID))
            return Fail("IDs are written 0x followed by up to four hexadecimal digits");
        const auto mode = std::find(ModeNames.begin(), ModeNames.end(), w[3]);
        if (mode == ModeNames.end())
            return Fail("unknown mode '" + w[3] + "' (ext-download, bootloader or on-board)");
        row.Mode = static_cast<std::int32_t>(mode - ModeNames.begin());
        if (w[4] != "0" && w[4] != "1" && w[4] != "2")
            return Fail("variant must be 0, 1 or 2");
        row.Variant = w[4][0] - '0';

        // Rows are numbered from 1 in the bands and messages but stored from 0. With 9 rows
        // stored, the next is number 10 and must be on-board variant 1.
        const std::size_t number = rows_ + 1;
        const Band& band = BandOfRow(number);
        if (row.Mode != band.mode || row.Variant != band.variant)
            return Fail("device row " + std::to_string(number) + " must be " + ModeNames[band.mode] + " variant " +
                        std::to_string(band.variant));
        // A pair of IDs may stand in one row only, so that a lookup by IDs has a single answer.
        // Comparing with all earlier rows is cheap for a table of this size.
        for (std::size_t i = 0; i < rows_; ++i) {
            const auto& earlier = tables_.DeviceTable[i];
            if (earlier.VendorID == row.VendorID && earlier.ProductID == row.ProductID)
                return Fail("device " + Hex4(row.VendorID) + " " + Hex4(row.ProductID) + " repeats row " +
                            std::to_string(i + 1));
        }
        vendors_.insert(row.VendorID);
        if (vendors_.size() > VendorCount)
            return Fail("device rows use more than " + std::to_string(VendorCount) + " vendor IDs");
        tables_.DeviceTable[rows_] = row;
        // The line is kept because the on-board-range may come later in the file, so whether a row
        // lies inside it can be judged only at the end.
        rowLines_[rows_] = lineNo_;
        ++rows_;
        return true;
    }

    bool ParseRange(const std::vector<std::string>& w, IdRange& range)
    {
        if (w.size() != 4)
            return Fail("'" + w[0] + "' needs vendor ID, first and last product ID");
        if (!ParseId(w[1], range.VendorID) || !ParseId(w[2], range.FirstProductID) ||
            !ParseId(w[3], range.LastProductID))
            return Fail("IDs are written 0x followed by up to four hexadecimal digits");
        // Equal ends are allowed and make a range of one ID. Size relies on this order to give a
        // positive count.
        if (range.LastProductID < range.FirstProductID)
            return Fail("range ends before it starts");
        return true;
    }

    // Both ends count, hence the + 1: 0x0100 to 0x02FF is 767 - 256 + 1 = 512. The 16-bit IDs are
    // widened to int before the subtraction, so even the full range of 65536 IDs does not wrap.
    static int Size(const IdRange& range) { return range.LastProductID - range.FirstProductID + 1; }

    bool ParseOnBoardRange(const std::vector<std::string>& w)
    {
        if (onBoardLine_ != 0)
            return Fail("second on-board-range (first on line " + std::to_string(onBoardLine_) + ")");
        if (!ParseRange(w, tables_.OnBoardRange))
            return false;
        if (Size(tables_.OnBoardRange) != OnBoardRangeSize)
            return Fail("on-board-range must hold " + std::to_string(OnBoardRangeSize) + " product IDs, not " +
                        std::to_string(Size(tables_.OnBoardRange)));
        // Set last: a line number other than 0 tells both the check for a second range and
        // CheckComplete that a valid range has been read.
        onBoardLine_ = lineNo_;
        return true;
    }

    bool ParseBridgeRange(const std::vector<std::string>& w)
    {
        if (bridgeRanges_ == tables_.BridgeIdRanges.size())
            return Fail("more than " + std::to_string(tables_.BridgeIdRanges.size()) + " bridge ranges");
        IdRange range;
        if (!ParseRange(w, range))
            return false;
        for (std::size_t i = 0; i < bridgeRanges_; ++i) {
            const IdRange& other = tables_.BridgeIdRanges[i];
            // Two inclusive ranges of one vendor overlap when each starts no later than the other
            // ends. 0x0010-0x0011 and 0x0011-0x0012 share one ID and are refused; 0x0012-0x0013
            // after 0x0010-0x0011 is accepted.
            if (other.VendorID == range.VendorID && other.FirstProductID <= range.LastProductID &&
                range.FirstProductID <= other.LastProductID)
                return Fail("bridge range overlaps the one on line " + std::to_string(bridgeLines_[i]));
        }
        tables_.BridgeIdRanges[bridgeRanges_] = range;
        bridgeLines_[bridgeRanges_] = lineNo_;
        ++bridgeRanges_;
        return true;
    }

    bool ParseBytes(const std::vector<std::string>& w, std::size_t first, FeatureReport& report)
    {
        // The count must match exactly, so missing bytes and surplus words are both refused. The
        // parameter first is the index of the first byte: 2 after "opening direct", 3 after
        // "entry", the name and the row number.
        if (w.size() != first + report.size())
            return Fail("a report is " + std::to_string(report.size()) + " bytes, each two hexadecimal digits");
        for (std::size_t i = 0; i < report.size(); ++i) {
            unsigned value = 0;
            // The length is tested here as well because ParseHexDigits sets only an upper limit
            // and would accept a single digit.
            if (w[first + i].size() != 2 || !ParseHexDigits(w[first + i], 2, value))
                return Fail("'" + w[first + i] + "' is not a byte of two hexadecimal digits");
            report[i] = static_cast<std::uint8_t>(value);
        }
        return true;
    }

    bool ParseOpening(const std::vector<std::string>& w)
    {
        if (w.size() < 2 || (w[1] != "direct" && w[1] != "bridge"))
            return Fail("'opening' is followed by direct or bridge");
        const bool direct = w[1] == "direct";
        // References to the line number and the report of the chosen kind let one piece of code
        // serve both. Each kind may appear once, in either order.
        int& line = direct ? directOpeningLine_ : bridgeOpeningLine_;
        if (line != 0)
            return Fail("second " + w[1] + " opening report (first on line " + std::to_string(line) + ")");
        FeatureReport& report = direct ? tables_.DirectOpeningReport : tables_.BridgeOpeningReport;
        if (!ParseBytes(w, 2, report))
            return false;
        const std::uint8_t id = direct ? DirectReportID : BridgeReportID;
        if (report[0] != id)
            return Fail("the " + w[1] + " opening report has report ID " + ByteText(id));
        if (std::any_of(report.begin() + 1, report.end(), [](std::uint8_t b) { return b != 0; }))
            return Fail("an opening report is its report ID followed by seven zero bytes");
        line = lineNo_;
        return true;
    }

    bool ParseEntry(const std::vector<std::string>& w)
    {
        if (w.size() < 3)
            return Fail("'entry' needs the table name, the row number and 8 bytes");
        const auto name = std::find(SequenceNames.begin(), SequenceNames.end(), w[1]);
        if (name == SequenceNames.end())
            return Fail("unknown entry sequence '" + w[1] + "' (bridge, direct, slave or alt)");
        const auto seq = static_cast<std::size_t>(name - SequenceNames.begin());
        // The number of rows read so far is also the index of the next one. The test for 8 must
        // therefore come before the access to the sequence.
        std::size_t& count = entryRows_[seq];
        if (count == 8)
            return Fail("entry " + w[1] + " has more than 8 rows");
        // Rows of one sequence must come in order, though rows of different sequences may be
        // mixed. The number is compared as text, so "01" is refused where "1" is expected.
        if (w[2] != std::to_string(count + 1))
            return Fail("entry " + w[1] + " row " + std::to_string(count + 1) + " expected here, not '" + w[2] + "'");
        FeatureReport& report = Sequences()[seq]->at(count);
        if (!ParseBytes(w, 3, report))
            return false;
        const std::uint8_t id = seq == SeqBridge ? BridgeReportID : DirectReportID;
        if (report[0] != id)
            return Fail("rows of entry " + w[1] + " have report ID " + ByteText(id));
        entryLines_[seq][count] = lineNo_;
        ++count;
        return true;
    }

    // The rules that tie the items together, once all lines are read.
    bool CheckWhole()
    {
        // The order matters: CheckComplete comes first because the later checks read every slot
        // and report stored line numbers, which are set only once all items are present. The &&
        // stops at the first problem.
        return CheckComplete() && CheckOutsideOnBoardRange() && CheckBridgeRanges() && CheckSharedRows();
    }

    bool CheckComplete()
    {
        if (rows_ < DeviceTableRows)
            return FailAtEnd(std::to_string(rows_) + " device rows, " + std::to_string(DeviceTableRows) + " needed");
        if (vendors_.size() != VendorCount)
            return FailAtEnd("device rows use " + std::to_string(vendors_.size()) + " vendor IDs, " +
                             std::to_string(VendorCount) + " needed");
        if (onBoardLine_ == 0)
            return FailAtEnd("on-board-range missing");
        if (bridgeRanges_ < tables_.BridgeIdRanges.size())
            return FailAtEnd(std::to_string(bridgeRanges_) + " bridge ranges, " +
                             std::to_string(tables_.BridgeIdRanges.size()) + " needed");
        if (directOpeningLine_ == 0 || bridgeOpeningLine_ == 0)
            return FailAtEnd(std::string(directOpeningLine_ == 0 ? "direct" : "bridge") + " opening report missing");
        for (std::size_t seq = 0; seq < SequenceCount; ++seq)
            if (entryRows_[seq] < 8)
                return FailAtEnd("entry " + std::string(SequenceNames[seq]) + " has " +
                                 std::to_string(entryRows_[seq]) + " rows, 8 needed");
        return true;
    }

    bool InOnBoardRange(const DeviceTableRow& row) const
    {
        const IdRange& r = tables_.OnBoardRange;
        return row.VendorID == r.VendorID && row.ProductID >= r.FirstProductID && row.ProductID <= r.LastProductID;
    }

    bool CheckOutsideOnBoardRange()
    {
        for (std::size_t i = 0; i < DeviceTableRows; ++i)
            if (InOnBoardRange(tables_.DeviceTable[i]))
                return Fail(rowLines_[i], "device row " + std::to_string(i + 1) + " lies inside the on-board-range");
        return true;
    }

    // One range equal to the on-board range; the other three of two IDs each,
    // over two more vendors: one with a single range, one with two.
    bool CheckBridgeRanges()
    {
        const IdRange& onBoard = tables_.OnBoardRange;
        // An index one past the end means that no match has been found yet. Overlapping ranges
        // were refused while reading, so at most one range can equal the on-board range.
        std::size_t onBoardIndex = tables_.BridgeIdRanges.size();
        for (std::size_t i = 0; i < tables_.BridgeIdRanges.size(); ++i) {
            const IdRange& r = tables_.BridgeIdRanges[i];
            if (r.VendorID == onBoard.VendorID && r.FirstProductID == onBoard.FirstProductID &&
                r.LastProductID == onBoard.LastProductID)
                onBoardIndex = i;
        }
        if (onBoardIndex == tables_.BridgeIdRanges.size())
            return Fail(bridgeLines_[0], "no bridge range equals the on-board-range");
        std::vector<std::uint16_t> others;
        for (std::size_t i = 0; i < tables_.BridgeIdRanges.size(); ++i) {
            if (i == onBoardIndex)
                continue;
            const IdRange& r = tables_.BridgeIdRanges[i];
            if (r.VendorID == onBoard.VendorID)
                return Fail(bridgeLines_[i], "the on-board vendor has no bridge range besides the on-board-range");
            if (Size(r) != SmallBridgeRangeSize)
                return Fail(bridgeLines_[i], "this bridge range must hold " + std::to_string(SmallBridgeRangeSize) +
                                                 " product IDs, not " + std::to_string(Size(r)));
            others.push_back(r.VendorID);
        }
        // After sorting, equal vendor IDs are neighbours, so the shape shows in three comparisons.
        // Vendors 7, 9, 7 become 7, 7, 9 and pass; 7, 7, 7 fails because the ends are equal, and
        // 7, 8, 9 fails because no neighbours are.
        std::sort(others.begin(), others.end());
        // Three vendors in all: the two besides the on-board vendor hold one and two ranges.
        const bool shape = others.size() == 3 && others[0] != others[2] && (others[0] == others[1] || others[1] == others[2]);
        if (!shape)
            return Fail(bridgeLines_[3], "bridge ranges must use three vendor IDs: the on-board one, one with one "
                                         "range and one with two ranges");
        return true;
    }

    bool CheckSharedRows()
    {
        const auto seqs = Sequences();
        // Takes the row number from 1 and leaves out byte 0, because the report ID differs between
        // the bridge table (9) and the others (5). Only the seven bytes after it can be compared
        // across tables.
        auto guard = [&](int seq, int row) {
            const FeatureReport& r = seqs[static_cast<std::size_t>(seq)]->at(static_cast<std::size_t>(row - 1));
            return std::vector<std::uint8_t>(r.begin() + 1, r.end());
        };
        auto fail = [&](int seq, int row, const std::string& rule) {
            return Fail(entryLines_[static_cast<std::size_t>(seq)][static_cast<std::size_t>(row - 1)],
                        "entry " + std::string(SequenceNames[static_cast<std::size_t>(seq)]) + " row " +
                            std::to_string(row) + " " + rule);
        };
        // Comparing each table with the bridge one is enough to make all four equal in these rows.
        // Rows 6 and 7 are left out, since there the tables must partly differ.
        for (int row : {1, 2, 3, 4, 5, 8})
            for (int seq = SeqDirect; seq < SequenceCount; ++seq)
                if (guard(seq, row) != guard(SeqBridge, row))
                    return fail(seq, row, "must equal row " + std::to_string(row) + " of the other tables");
        // Together the three checks of row 6 demand exactly three contents: one for bridge, one
        // shared by direct and slave, and one for alt.
        if (guard(SeqSlave, 6) != guard(SeqDirect, 6))
            return fail(SeqSlave, 6, "must equal row 6 of entry direct");
        if (guard(SeqBridge, 6) == guard(SeqDirect, 6))
            return fail(SeqBridge, 6, "must differ from row 6 of entry direct");
        if (guard(SeqAlt, 6) == guard(SeqDirect, 6) || guard(SeqAlt, 6) == guard(SeqBridge, 6))
            return fail(SeqAlt, 6, "must differ from row 6 of entry direct and of entry bridge");
        // In row 7 the slave table is the one that stands apart, while bridge, direct and alt
        // agree.
        for (int seq : {SeqDirect, SeqAlt})
            if (guard(seq, 7) != guard(SeqBridge, 7))
                return fail(seq, 7, "must equal row 7 of entry bridge");
        if (guard(SeqSlave, 7) == guard(SeqBridge, 7))
            return fail(SeqSlave, 7, "must differ from row 7 of the other tables");
        return true;
    }

    // Pointers into tables_, so ParseEntry writes through them and CheckSharedRows reads the same
    // rows back.
    std::array<EntrySequence*, SequenceCount> Sequences()
    {
        return {&tables_.BridgeEntrySequence, &tables_.DirectEntrySequence, &tables_.SlaveEntrySequence,
                &tables_.AltEntrySequence};
    }

    static std::string ByteText(std::uint8_t value)
    {
        char text[4];
        std::snprintf(text, sizeof text, "%02X", value);
        return text;
    }

    DeviceTables tables_;
    std::string error_;
    // Counted from 1 as lines are read. That leaves 0 free to mean "not seen yet" in the line
    // fields below and the end of the file in Fail.
    int lineNo_ = 0;
    std::size_t rows_ = 0;
    std::array<int, DeviceTableRows> rowLines_{};
    std::set<std::uint16_t> vendors_;
    int onBoardLine_ = 0;
    std::size_t bridgeRanges_ = 0;
    std::array<int, 4> bridgeLines_{};
    int directOpeningLine_ = 0;
    int bridgeOpeningLine_ = 0;
    std::array<std::size_t, SequenceCount> entryRows_{};
    std::array<std::array<int, 8>, SequenceCount> entryLines_{};
};

}  // namespace

bool ParseDeviceTables(std::string_view text, DeviceTables& out, std::string& error)
{
    return TablesParser().Parse(text, out, error);
}

bool LoadDeviceTables(const std::string& path, DeviceTables& out, std::string& error)
{
    // PathFromUtf8 keeps names outside the ANSI code page usable on Windows. An empty file still
    // opens and then fails in the parser, with 0 device rows where 37 are needed.
    std::ifstream file(PathFromUtf8(path), std::ios::binary);
    if (!file) {
        error = "cannot read device tables file " + path;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (!ParseDeviceTables(text.str(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

const DeviceTables& BuiltInDeviceTables()
{
    // Parsed on the first call and kept until the program ends, so the reference stays valid. The
    // language runs this initialiser once, even when several threads arrive together.
    static const DeviceTables tables = [] {
        DeviceTables parsed;
        std::string error;
        if (!ParseDeviceTables(BuiltInDeviceTablesText(), parsed, error)) {
            // The compiled-in file is part of the build; a broken one is a build defect.
            std::fprintf(stderr, "built-in %s\n", error.c_str());
            std::abort();
        }
        return parsed;
    }();
    return tables;
}

const DeviceTables* ActiveDeviceTables(const std::string& overridePath, std::string& error)
{
    if (overridePath.empty())
        return &BuiltInDeviceTables();
    // Loaded tables stay for the whole run: devices and sessions keep references.
    static std::deque<std::unique_ptr<DeviceTables>> loaded;
    // Each set has its own heap object, whose address does not change when the container grows, so
    // pointers handed out earlier stay valid. If loading fails the object is dropped and only the
    // error text remains.
    auto tables = std::make_unique<DeviceTables>();
    if (!LoadDeviceTables(overridePath, *tables, error))
        return nullptr;
    loaded.push_back(std::move(tables));
    return loaded.back().get();
}
