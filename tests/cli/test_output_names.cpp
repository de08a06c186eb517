// Every file the command line writes is named in UTF-8 and lands under that
// name, also where the system's narrow code page cannot hold it (Windows
// without a UTF-8 manifest, as this test program is).
#include "cli/report/RunLog.h"
#include "core/Utf8Path.h"
#include "run/FlashFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Writer {
    const char* Name;
    const char* Extension;
    std::function<bool(const std::string& path)> Write;
};

void PrintTo(const Writer& writer, std::ostream* out)
{
    *out << writer.Name;
}

FlashBuffer Pattern()
{
    FlashBuffer flash{};
    for (std::size_t i = 0; i < flash.size(); ++i)
        flash[i] = static_cast<std::uint8_t>(i * 7);
    return flash;
}

const std::vector<Writer> Writers = {
    {"ReadAsHex", ".hex",
     [](const std::string& path) {
         std::string error;
         return WriteFlashFile(path, Pattern(), FlashRegionInfo{}, error);
     }},
    {"ReadAsBinary", ".bin",
     [](const std::string& path) {
         std::string error;
         return WriteFlashFile(path, Pattern(), FlashRegionInfo{}, error);
     }},
    {"Log", ".txt",
     [](const std::string& path) {
         RunLog log;
         if (!log.Open(path))
             return false;
         log.WriteLine("Result: ok");
         return true;
     }},
};

// Names a code page such as 1252 mangles or cannot hold at all.
const std::vector<std::string> Names = {"café-板", "Ünïcödé ☃", "журнал", "José"};

class OutputNames : public testing::TestWithParam<Writer> {
protected:
    void SetUp() override
    {
        // A folder per writer: ctest runs the writers side by side.
        folder_ = fs::temp_directory_path() / PathFromUtf8(std::string("qz47-output-names-テスト-") + GetParam().Name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

TEST_P(OutputNames, TheFileLandsUnderItsUtf8NameAndReadsBack)
{
    const Writer& writer = GetParam();
    std::vector<std::string> want;
    for (const std::string& name : Names) {
        const std::string file = name + writer.Extension;
        SCOPED_TRACE(file);
        const std::string path = Utf8FromPath(folder_) + "/" + file;
        ASSERT_TRUE(writer.Write(path));
        std::ifstream back(PathFromUtf8(path), std::ios::binary);
        EXPECT_TRUE(back.is_open());
        EXPECT_GT(std::distance(std::istreambuf_iterator<char>(back), std::istreambuf_iterator<char>()), 0);
        want.push_back(file);
    }
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_))
        found.push_back(Utf8FromPath(entry.path().filename()));
    std::sort(found.begin(), found.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << "no other name was made";
}

INSTANTIATE_TEST_SUITE_P(Cli, OutputNames, testing::ValuesIn(Writers),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
