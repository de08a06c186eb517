#pragma once
// A station's local records in a folder of the test's own.
#include "core/Utf8Path.h"
#include "station/Records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

inline std::string TestFolder(const std::string& prefix)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                      (prefix + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return Utf8FromPath(dir);
}

inline AttemptRecord SampleAttempt(const std::string& serial, bool success, int attempt = 1)
{
    AttemptRecord r;
    r.TimeUtc = "2026-12-16T14:03:07.123Z";
    r.UtcOffsetMinutes = 60;
    r.Job = "panel-7";
    r.Station = "line-1";
    r.Slot = "left";
    r.OperatorName = "Kim";
    r.Lot = "L-118";
    r.Serial = serial;
    r.VendorId = 0x04D8;
    r.ProductId = 0xF72E;
    r.Mode = 2;
    r.File = "/srv/fw/panel-7.hex";
    r.ImageChecksum = "00FE-F088";
    r.FileSha256 = std::string(64, 'a');
    r.Result = success ? "Download Success." : "Download Fail!";
    r.Success = success;
    r.FailedPass = success ? "" : "verify";
    r.Reason = success ? "" : "operation failed";
    r.ElapsedMs = 8123;
    r.Stages[Stage::Entry] = 410;
    r.Stages[Stage::Erase] = 1200;
    r.Stages[Stage::Write] = 5000;
    r.Attempt = attempt;
    r.ToolVersion = "0.1.0";
    return r;
}

// Adds count records with serials prefix1, prefix2, ...; returns their attempt ids in order.
inline std::vector<std::string> AddAttempts(RecordStore& store, const std::string& prefix, int count)
{
    std::vector<std::string> ids;
    for (int i = 1; i <= count; ++i) {
        AttemptRecord record = SampleAttempt(prefix + std::to_string(i), i % 3 != 0);
        std::string message;
        EXPECT_TRUE(store.Add(record, message)) << message;
        ids.push_back(record.AttemptId);
    }
    return ids;
}
