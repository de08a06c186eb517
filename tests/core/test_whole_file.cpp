#include "core/WholeFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/Utf8Path.h"

namespace fs = std::filesystem;

namespace {

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(::testing::TempDir()) /
               ("whole-file-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string PathOf(const std::string& name) const { return Utf8FromPath(dir_ / name); }
    static std::string Read(const std::string& path, bool* opened = nullptr)
    {
        std::ifstream file(PathFromUtf8(path), std::ios::binary);
        if (opened != nullptr)
            *opened = file.is_open();
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    // The names in the folder, sorted.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(Utf8FromPath(entry.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
};

TEST_F(WholeFile, WritesANewFileAndReplacesAnExistingOneLeavingNothingElse)
{
    const std::string path = PathOf("result.txt.log");
    std::string error;
    ASSERT_TRUE(WriteWholeFile(path, "first, and longer than what follows\n", error)) << error;
    EXPECT_EQ(Read(path), "first, and longer than what follows\n");
    ASSERT_TRUE(WriteWholeFile(path, "second\n", error)) << error;
    EXPECT_EQ(Read(path), "second\n");
    ASSERT_TRUE(WriteWholeFile(path, [](std::ostream& out) { out << "third " << 3 << '\n'; }, error)) << error;
    EXPECT_EQ(Read(path), "third 3\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"result.txt.log"});
}

TEST_F(WholeFile, TextModeEndsLinesAsThePlatformDoes)
{
    const std::string path = PathOf("log.txt");
    std::string error;
    ASSERT_TRUE(WriteWholeFile(path, "a\nb\n", error, WholeFileMode::Text)) << error;
#ifdef _WIN32
    EXPECT_EQ(Read(path), "a\r\nb\r\n");
#else
    EXPECT_EQ(Read(path), "a\nb\n");
#endif
}

TEST_F(WholeFile, AFailureSaysSoAndLeavesTheFolderAsItWas)
{
    std::string error;
    EXPECT_FALSE(WriteWholeFile(PathOf("missing/result.txt"), "x", error));
    EXPECT_FALSE(error.empty());

    // A folder where the file should go cannot be replaced: it stays, with
    // what it holds, and no temporary file is left beside it.
    fs::create_directories(dir_ / "taken");
    std::ofstream(dir_ / "taken" / "inside.txt") << "kept";
    error.clear();
    EXPECT_FALSE(WriteWholeFile(PathOf("taken"), "x", error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Read(Utf8FromPath(dir_ / "taken" / "inside.txt")), "kept");
    EXPECT_EQ(Names(), std::vector<std::string>{"taken"});
}

TEST_F(WholeFile, AReaderSeesOneWholeVersionOrTheOtherWhileItIsRewritten)
{
    const std::string path = PathOf("result.txt.log");
    const std::string shortText(100, 's');
    const std::string longText(200000, 'L');
    std::string error;
    ASSERT_TRUE(WriteWholeFile(path, shortText, error)) << error;

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> refused{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            bool opened = false;
            const std::string seen = Read(path, &opened);
            if (!opened)
                ++refused;
            else if (seen != shortText && seen != longText)
                ++torn;
            ++reads;
            // A reader that looks now and then, as the tests that wait for
            // a result do (one that never closes the file would hold a
            // rename off on Windows for good).
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        if (!WriteWholeFile(path, i % 2 ? shortText : longText, error))
            ++failures;
    }
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0) << error;
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
#ifdef _WIN32
    // Windows refuses an open while the file is being replaced: the reader
    // is told, and tries again, instead of reading a part.
    std::cout << refused.load() << " of " << reads.load() << " opens refused during a replacement\n";
#else
    // Elsewhere the name always leads to one whole file.
    EXPECT_EQ(refused.load(), 0) << "of " << reads.load() << " reads";
#endif
}

}  // namespace
