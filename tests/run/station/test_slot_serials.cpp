#include "run/station/SlotSerials.h"

#include "core/Utf8Path.h"
#include "image/HexReader.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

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
        fs::remove_all(dir);
        fs::create_directories(dir);
        path_ = Utf8FromPath(dir / "records.sqlite");
        image_.fill(0xFF);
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
    BoardSerial Take(SlotSerials& serials, const std::string& holder, const std::string& usb = "")
    {
        BoardSerial serial;
        std::string message;
        EXPECT_EQ(serials.Take(holder, "panel-7", usb, serial, message), SlotSerials::Taken::Given) << message;
        return serial;
    }
    std::string path_;
    FlashBuffer image_{};
};

TEST_F(SlotSerialsTest, TheAttemptsHookMarksTheNumberAndWritesItIntoTheLoadedImageOnly)
{
    auto serials = Open(AsciiField(7, 20));
    const BoardSerial serial = Take(*serials, "bench/1");
    EXPECT_EQ(serial.Number, 7);
    EXPECT_EQ(serial.Text, "QZ0007");
    std::string checksum;
    EXPECT_FALSE(serials->Written(serial, checksum)) << "nothing written before the download";
    EXPECT_EQ(checksum, "");

    FlashBuffer loaded = image_;
    EXPECT_EQ(serials->BoardImage("bench/1", serial)(loaded), "");
    FlashBuffer expected = image_;
    std::copy_n("QZ0007", 6, expected.begin() + 0xF000);
    EXPECT_EQ(loaded, expected) << "the number at its field, every other byte the image's";
    EXPECT_TRUE(serials->Written(serial, checksum));
    EXPECT_EQ(checksum, ChecksumText(ImageChecksum(expected)));
    // A retry loads the image again and gets the same copy.
    FlashBuffer again = image_;
    EXPECT_EQ(serials->BoardImage("bench/1", serial)(again), "");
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
    EXPECT_EQ(Take(*serials, "bench/3").Number, 7);
}

TEST_F(SlotSerialsTest, TheRangeUsedUpGivesNoNumberAndSaysSo)
{
    auto serials = Open(AsciiField(7, 8));
    for (const char* holder : {"bench/1", "bench/2"}) {
        const BoardSerial serial = Take(*serials, holder);
        FlashBuffer loaded = image_;
        ASSERT_EQ(serials->BoardImage(holder, serial)(loaded), "");
    }
    BoardSerial none;
    std::string message;
    EXPECT_EQ(serials->Take("bench/3", "panel-7", "", none, message), SlotSerials::Taken::Refused);
    EXPECT_NE(message.find("Unit serials used up"), std::string::npos) << message;
}

TEST_F(SlotSerialsTest, AHookWhoseNumberIsNotTheSlotsRefusesTheRunAndLeavesTheImage)
{
    auto serials = Open(AsciiField(7, 20));
    const BoardSerial serial = Take(*serials, "bench/1");
    FlashBuffer loaded = image_;
    const std::string refusal = serials->BoardImage("bench/2", serial)(loaded);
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
    ASSERT_EQ(first->BoardImage("bench/1", serial)(loaded), "");
    EXPECT_EQ(Take(*second, "other/1", "SN-1").Number, serial.Number);
    EXPECT_EQ(Take(*second, "other/2", "SN-2").Number, 8);
}

}  // namespace
