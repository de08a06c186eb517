/*
 * Tests how unit serial numbers are handed to the slots of a station: a slot takes a number, an
 * attempt's gate marks it as written and puts it into the loaded image, and the board's leaving
 * gives back a number that no gate marked. Each test works on a database file of its own, and
 * instances opened within one test share that file and so the numbers in it. The gate is a
 * callback, run here directly on a fake board whose image is then compared byte for byte. The
 * order of calls carries the meaning: leaving before the gate frees the number, leaving after it
 * does not.
 */
#include "run/station/SlotSerials.h"

#include "core/Utf8Path.h"
#include "image/HexReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;

// The board at the gate: its flash (read as the read command would, or
// failing), and the image the passes would write.
class GateBoard : public EraseGateBoard {
public:
    // The flash starts as all 0xFF, so a gate that reads the field back finds no number unless the
    // test puts one there.
    explicit GateBoard(const FlashBuffer& image) : image_(image) { Flash.fill(0xFF); }
    bool ReadFlash(std::uint16_t address, int length, FlashBuffer& flash) override
    {
        // Counted before the failure check, so a failing read counts as well; a count of 0
        // therefore proves that no read was tried.
        ++Reads;
        if (ReadFails)
            return false;
        // The bytes land at the same offset they have in the flash, not at the start of the
        // buffer. Address plus length must stay within the buffer.
        std::copy_n(Flash.begin() + address, length, flash.begin() + address);
        return true;
    }
    FlashBuffer& Image() override { return image_; }
    // Asks once and does not loop: a gate that had to wait for something would get false here
    // instead of hanging the test.
    bool WaitUntil(const std::function<bool()>& ready) override { return ready(); }
    void Wake() override {}

    FlashBuffer Flash{};
    bool ReadFails = false;
    int Reads = 0;

private:
    // A copy, so what the gate writes stays in this board until a test fetches it through Image().
    FlashBuffer image_;
};

// Four digits after the prefix make number 7 the six bytes "QZ0007" at 0xF000 to 0xF005, which is
// why the tests copy six bytes. Both ends of the range are handed out: 7 to 8 is two numbers.
UnitSerialField AsciiField(std::int64_t first, std::int64_t last)
{
    UnitSerialField field;
    field.Address = 0xF000;
    field.Format = UnitSerialFormat::Ascii;
    field.Digits = 4;
    field.Prefix = "QZ";
    field.First = first;
    field.Last = last;
    return field;
}

class SlotSerialsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fs::path dir = fs::path(::testing::TempDir()) /
                             ("slot-serials-" +
                              std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A database left by an earlier run would still hold 7 as written, and the tests that
        // expect 7 first would fail.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path_ = Utf8FromPath(dir / "records.sqlite");
        image_.fill(0xFF);
        // The pattern stops just below the field at 0xF000, so the field holds 0xFF until a gate
        // writes it, while a stray change to the bytes before it shows in the comparison. Only the
        // low byte is kept: 0x8001 * 7 is 0x38007, stored as 0x07.
        for (std::size_t at = 0x8000; at < 0xF000; ++at)
            image_[at] = static_cast<std::uint8_t>(at * 7);
    }
    std::unique_ptr<SlotSerials> Open(const UnitSerialField& field)
    {
        std::string message;
        auto serials = SlotSerials::Open(field, path_, message);
        EXPECT_NE(serials, nullptr) << message;
        return serials;
    }
    // Expects a number to be given; a test that wants a refusal has to call SlotSerials::Take
    // itself.
    BoardSerial Take(SlotSerials& serials, const std::string& holder, const std::string& usb = "")
    {
        BoardSerial serial;
        std::string message;
        EXPECT_EQ(serials.Take(holder, "panel-7", usb, serial, message), SlotSerials::Taken::Given) << message;
        return serial;
    }
    // The gate of an attempt on the loaded image; its answer.
    std::string Gate(SlotSerials& serials, const std::string& holder, const BoardSerial& serial, FlashBuffer& loaded,
                     bool readBack = false)
    {
        GateBoard board(loaded);
        const std::string answer = serials.Gate(holder, "panel-7", serial, readBack)(board);
        // Copied back after a refusal too, so that a test can check that the refusing gate left
        // the image alone.
        loaded = board.Image();
        return answer;
    }
    std::string path_;
    FlashBuffer image_{};
};

TEST_F(SlotSerialsTest, TheGateMarksTheNumberAndWritesItIntoTheLoadedImageOnly)
{
    auto serials = Open(AsciiField(7, 20));
    const BoardSerial serial = Take(*serials, "bench/1");
    EXPECT_EQ(serial.Number, 7);
    EXPECT_EQ(serial.Text, "QZ0007");
    std::string checksum;
    EXPECT_FALSE(serials->Written(serial, checksum)) << "nothing written before the download";
    EXPECT_EQ(checksum, "");

    FlashBuffer loaded = image_;
    EXPECT_EQ(Gate(*serials, "bench/1", serial, loaded), "");
    FlashBuffer expected = image_;
    // Six characters without the terminating zero: the byte at 0xF006 must stay 0xFF.
    std::copy_n("QZ0007", 6, expected.begin() + 0xF000);
    EXPECT_EQ(loaded, expected) << "the number at its field, every other byte the image's";
    EXPECT_TRUE(serials->Written(serial, checksum));
    // The recorded checksum is that of the image with the number in it, so it differs from board
    // to board.
    EXPECT_EQ(checksum, ChecksumText(ImageChecksum(expected)));
    // A retry loads the image again and gets the same copy.
    FlashBuffer again = image_;
    EXPECT_EQ(Gate(*serials, "bench/1", serial, again), "");
    EXPECT_EQ(again, expected);

    // Written: the board leaving does not give it back.
    serials->Left("bench/1", serial);
    EXPECT_EQ(Take(*serials, "bench/1").Number, 8);
}

TEST_F(SlotSerialsTest, ANumberNoAttemptWroteIsGivenBackWhenTheBoardLeaves)
{
    auto serials = Open(AsciiField(7, 20));
    const BoardSerial left = Take(*serials, "bench/1");
    const BoardSerial held = Take(*serials, "bench/2");
    EXPECT_EQ(held.Number, 8) << "a number reserved by one slot is not another's";
    serials->Left("bench/1", left);
    // The freed 7 is handed out before the untouched 9, although 8 is still held.
    EXPECT_EQ(Take(*serials, "bench/3").Number, 7);
}

TEST_F(SlotSerialsTest, TheRangeUsedUpGivesNoNumberAndSaysSo)
{
    auto serials = Open(AsciiField(7, 8));
    for (const char* holder : {"bench/1", "bench/2"}) {
        const BoardSerial serial = Take(*serials, holder);
        FlashBuffer loaded = image_;
        ASSERT_EQ(Gate(*serials, holder, serial, loaded), "");
    }
    BoardSerial none;
    std::string message;
    EXPECT_EQ(serials->Take("bench/3", "panel-7", "", none, message), SlotSerials::Taken::Refused);
    EXPECT_NE(message.find("Unit serials used up"), std::string::npos) << message;
}

TEST_F(SlotSerialsTest, AGateWhoseNumberIsNotTheSlotsStopsTheRunAndLeavesTheImage)
{
    auto serials = Open(AsciiField(7, 20));
    const BoardSerial serial = Take(*serials, "bench/1");
    FlashBuffer loaded = image_;
    // The number is reserved for bench/1, but the gate is asked for bench/2.
    const std::string refusal = Gate(*serials, "bench/2", serial, loaded);
    EXPECT_NE(refusal, "");
    EXPECT_EQ(loaded, image_);
    std::string checksum;
    EXPECT_FALSE(serials->Written(serial, checksum));
}

TEST_F(SlotSerialsTest, ABoardWithAUsbSerialKeepsItsNumberAtAnotherStationOnTheSameDatabase)
{
    auto first = Open(AsciiField(7, 20));
    auto second = Open(AsciiField(7, 20));
    const BoardSerial serial = Take(*first, "bench/1", "SN-1");
    FlashBuffer loaded = image_;
    ASSERT_EQ(Gate(*first, "bench/1", serial, loaded), "");
    // The second instance finds 7 through the USB serial, under another holder's name; the unknown
    // SN-2 on the next line gets the next free number.
    EXPECT_EQ(Take(*second, "other/1", "SN-1").Number, serial.Number);
    EXPECT_EQ(Take(*second, "other/2", "SN-2").Number, 8);
}

// A board without a USB serial, flashed again: the number its flash holds
// is kept when this database wrote it into such a board, and the number it
// was given goes back; anything else in the field leaves it the number given.
TEST_F(SlotSerialsTest, ABoardWithoutAUsbSerialKeepsTheNumberItsFlashHoldsWhenThisDatabaseWroteIt)
{
    auto serials = Open(AsciiField(7, 20));
    const BoardSerial first = Take(*serials, "bench/1");
    FlashBuffer loaded = image_;
    // Read back from a flash of 0xFF, so the board keeps its 7. This gate records 7 as written
    // into a board without a USB serial, which the first case below depends on.
    ASSERT_EQ(Gate(*serials, "bench/1", first, loaded, true), "");
    ASSERT_EQ(first.Number, 7);
    serials->Left("bench/1", first);
    const BoardSerial withUsb = Take(*serials, "bench/3", "SN-8");
    loaded = image_;
    ASSERT_EQ(Gate(*serials, "bench/3", withUsb, loaded), "");
    ASSERT_EQ(withUsb.Number, 8);
    serials->Left("bench/3", withUsb);

    struct Case {
        const char* InField;  // what the board's field holds
        bool Kept;            // it keeps 7, else the number it was given
    };
    // The order matters. The first case takes 9, keeps 7 and frees 9; the others then use up 9,
    // 10, 11 and 12. So 15 is still unwritten when its case runs, and a case that keeps its number
    // needs another after it to check that the given one went back.
    const Case cases[] = {
        {"QZ0007", true},   // written here into a board without a USB serial
        {"QZ0008", false},  // written here, but into a board with a USB serial
        {"QZ0015", false},  // in the range, never written
        {"XY0007", false},  // another prefix
        {"\xFF\xFF\xFF\xFF\xFF\xFF", false},  // erased
    };
    std::optional<std::int64_t> givenBack;
    for (const Case& c : cases) {
        BoardSerial serial = Take(*serials, "bench/2");
        const std::int64_t given = serial.Number;
        if (givenBack)
            EXPECT_EQ(given, *givenBack) << "the number given to the board that kept its own did not go back";
        // Set only after a board kept its own number: the next round must then be given this one
        // again. Otherwise the number was written and is gone.
        givenBack = c.Kept ? std::optional<std::int64_t>(given) : std::nullopt;
        const std::int64_t expected = c.Kept ? 7 : given;
        GateBoard board(image_);
        // Put into the flash only, not into the image, so a 7 in the resulting image can only come
        // from reading the field.
        std::copy_n(c.InField, 6, board.Flash.begin() + 0xF000);
        ASSERT_EQ(serials->Gate("bench/2", "panel-7", serial, true)(board), "") << c.InField;
        EXPECT_EQ(board.Reads, 1);
        FlashBuffer image = image_;
        std::copy_n(UnitSerialText(serials->Field(), expected).c_str(), 6, image.begin() + 0xF000);
        EXPECT_EQ(board.Image(), image) << c.InField;
        // Settle brings the slot's copy in line with what the gate decided, 9 becoming 7 in the
        // first case, and tells whether it changed. It has to run before the number, text and
        // checksum are checked below.
        EXPECT_EQ(serials->Settle(serial), c.Kept) << c.InField;
        EXPECT_EQ(serial.Number, expected) << c.InField;
        EXPECT_EQ(serial.Text, UnitSerialText(serials->Field(), expected));
        std::string checksum;
        EXPECT_TRUE(serials->Written(serial, checksum));
        EXPECT_EQ(checksum, ChecksumText(ImageChecksum(image)));
        serials->Left("bench/2", serial);
    }
}

TEST_F(SlotSerialsTest, AFieldThatCannotBeReadStopsTheRunWithNothingWritten)
{
    auto serials = Open(AsciiField(7, 20));
    const BoardSerial serial = Take(*serials, "bench/1");
    GateBoard board(image_);
    board.ReadFails = true;
    const std::string stop = serials->Gate("bench/1", "panel-7", serial, true)(board);
    EXPECT_EQ(stop, "cannot read the unit serial field at 0xF000");
    // The read comes before the number is marked or placed, so a failure leaves both the image and
    // the records as they were.
    EXPECT_EQ(board.Image(), image_);
    std::string checksum;
    EXPECT_FALSE(serials->Written(serial, checksum));
    serials->Left("bench/1", serial);
    EXPECT_EQ(Take(*serials, "bench/2").Number, 7) << "a number never written goes back";
}

// Retries keep the number the first attempt wrote: the field is not asked again.
TEST_F(SlotSerialsTest, ARetryDoesNotReadTheFieldAgain)
{
    auto serials = Open(AsciiField(7, 20));
    const BoardSerial serial = Take(*serials, "bench/1");
    FlashBuffer loaded = image_;
    ASSERT_EQ(Gate(*serials, "bench/1", serial, loaded, true), "");
    GateBoard retry(image_);
    // A read would now stop the gate, so its passing shows that the number marked by the first
    // attempt was enough.
    retry.ReadFails = true;
    EXPECT_EQ(serials->Gate("bench/1", "panel-7", serial, true)(retry), "");
    EXPECT_EQ(retry.Reads, 0);
    EXPECT_EQ(retry.Image(), loaded);
}

}  // namespace
