/*
 * Checks how a TOML job file becomes a Job and how that Job is held against its HEX file. The
 * fixture gives a test its own folder, where JobFor writes a small HEX image and a job next to it;
 * ReadJob then fills a Job, or a JobError with a line number and a message. CheckJobImage comes
 * after a successful read and looks at the HEX file again, so tests change the file or the Job
 * between the two calls. Bad input runs through tables of BadJob cases, and jobs written by
 * WriteJob are read back and compared whole.
 */
#include "station/Job.h"

#include "core/Utf8Path.h"
#include "station/Sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// 00..0F at 0x8000 and the end record: 65520 x 0xFF + 0x78 = 0x00FEF088.
const std::string HexText = ":10800000000102030405060708090A0B0C0D0E0FF8\n:00000001FF\n";
// The sum as eight hex digits with a dash in the middle. Job texts and expected values both use
// it, so a change to HexText needs a new sum here.
const std::string HexChecksum = "00FE-F088";

class JobFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's name is part of the path, so tests of this fixture do not meet each other's
        // fw.hex even when they run at the same time.
        dir_ = fs::path(::testing::TempDir()) /
               ("job-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Nothing deletes the folder after a test. Files of an earlier run go first, or a leftover
        // could stand in for one the test expects to be absent.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    std::string Write(const std::string& name, const std::string& text)
    {
        // Binary mode keeps line ends as given, which the SHA-256 of the file depends on. The
        // temporary stream closes at the end of this statement, so the file is complete before its
        // path is returned.
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return Utf8FromPath(dir_ / name);
    }
    // A job for fw.hex written next to it.
    std::string JobFor(const std::string& hexText, const std::string& extra = "")
    {
        // The hash and checksum in the job come from the constant HexText, not from this argument,
        // so another text here gives a job that does not match its file.
        Write("fw.hex", hexText);
        return Write("line-a.toml", "file = \"fw.hex\"\nimage_checksum = \"" + HexChecksum + "\"\nfile_sha256 = \"" +
                                        Sha256Hex(HexText) + "\"\nmode = \"onboard\"\n" + extra);
    }
    fs::path dir_;
};

TEST_F(JobFiles, EveryKeyIsRead)
{
    // The keys under [slots] come last because in TOML whatever follows a table header belongs to
    // that table. The slot names are quoted since a bare key cannot hold colons and its dots would
    // split it into nested tables.
    const std::string path = JobFor(HexText, R"(name = "Panel 7in rev C"
verify = true
i2c = true
restart_delay = 9
retries = 2
skip_blank = true
update = true
station = "rework-2"
lot = "L-2026-118"
operator = "Kim"
allow_reflash = true
flag_after_failures = 5
[slots]
"usb-0000:00:14.0-1.2" = "left"
"3" = "right"
)");
    Job job;
    JobError error;
    ASSERT_TRUE(ReadJob(path, job, error)) << error.Message;
    Job expected;
    expected.Name = "Panel 7in rev C";
    // The job says just "fw.hex"; the reader resolves it against the folder of the job file, not
    // the working directory.
    expected.HexFile = Utf8FromPath((dir_ / "fw.hex").lexically_normal());
    expected.ImageChecksum = HexChecksum;
    expected.FileSha256 = Sha256Hex(HexText);
    // The number for the word "onboard".
    expected.Mode = 2;
    expected.Verify = expected.I2c = expected.SkipBlank = expected.Update = expected.AllowReflash = true;
    expected.RestartDelaySeconds = 9;
    expected.Retries = 2;
    expected.Station = "rework-2";
    expected.Lot = "L-2026-118";
    expected.OperatorName = "Kim";
    expected.FlagAfterFailures = 5;
    expected.SlotNames = {{"usb-0000:00:14.0-1.2", "left"}, {"3", "right"}};
    // Comparing the whole Job also catches a key that was stored in the wrong field, which a check
    // of single fields could miss.
    EXPECT_EQ(job, expected);
    std::string message;
    EXPECT_TRUE(CheckJobImage(job, message)) << message;
}

TEST_F(JobFiles, DefaultsAndTheNameFromTheFile)
{
    Job job;
    JobError error;
    ASSERT_TRUE(ReadJob(JobFor(HexText), job, error)) << error.Message;
    // Without a name key the job is called after its file, line-a.toml, minus the extension.
    EXPECT_EQ(job.Name, "line-a");
    EXPECT_FALSE(job.Verify);
    EXPECT_EQ(job.RestartDelaySeconds, 5);
    EXPECT_EQ(job.Retries, 0);
    EXPECT_EQ(job.FlagAfterFailures, 3);
    EXPECT_TRUE(job.OperatorName.empty());
    EXPECT_TRUE(fs::path(PathFromUtf8(job.HexFile)).is_absolute());
}

// One refused job text. Message is looked for as a part of the error, so a case can give just the
// words that matter.
struct BadJob {
    const char* Name;
    std::string Text;  // after the four required keys (lines 1-4)
    // Counted from 1 over the whole file; 0 means that the error belongs to no line.
    int Line;
    const char* Message;
};

TEST_F(JobFiles, MalformedJobsAreOneLineWithTheirLineNumber)
{
    const BadJob cases[] = {
        {"unknown key", "verify = true\nverfy = true\n", 6, "unknown key 'verfy'"},
        {"TOML syntax", "verify = true\nretries = = 2\n", 6, "not a valid job file"},
        {"unterminated string", "station = \"left\n", 5, "not a valid job file"},
        {"key twice", "verify = true\nverify = false\n", 6, "not a valid job file"},
        {"wrong type", "\nverify = \"yes\"\n", 6, "'verify' must be true or false"},
        {"retries out of range", "retries = 11\n", 5, "'retries' must be a whole number from 0 to 10"},
        {"restart delay zero", "restart_delay = 0\n", 5, "'restart_delay' must be a whole number from 1 to 15"},
        {"flag after none", "flag_after_failures = 0\n", 5, "'flag_after_failures' must be a whole number"},
        {"slot name a number", "[slots]\n\"1\" = 1\n", 6, "the name of slot '1' must be a non-empty string"},
        {"slots not a table", "slots = 3\n", 5, "'slots' must be a table"},
        {"nested table unknown", "[station]\nname = \"x\"\n", 5, "'station' must be a string"},
        {"line end inside a value", "verify = fal\nse\n", 5, "not a valid job file"},
        {"line end inside a key", "\"ver\\nify\" = true\n", 5, "unknown key 'ver\\nify'"},
        // Beyond ASCII only in strings and comments (names may use any script).
        {"accented bare key", "verify = true\nvérify = true\n", 6, "beyond ASCII outside a string"},
        {"stray letter after a value", "station = \"ライン\" # 工場\nlot = \"x\" §\n", 6, "beyond ASCII outside"},
        {"in a literal string", "lot = 'Straße'\n", 5, "beyond ASCII outside a string in double quotes"},
        {"escaped", "lot = \"\\ü\"\n", 5, "beyond ASCII outside"},
    };
    for (const BadJob& c : cases) {
        // A fresh Job and JobError for each case, so a line or message from the case before cannot
        // satisfy the checks.
        Job job;
        JobError error;
        EXPECT_FALSE(ReadJob(JobFor(HexText, c.Text), job, error)) << c.Name;
        EXPECT_EQ(error.Line, c.Line) << c.Name << ": " << error.Message;
        EXPECT_NE(error.Message.find(c.Message), std::string::npos) << c.Name << ": " << error.Message;
        // Key names from the file are quoted in messages, so a line end in a key must not split
        // the message in two.
        EXPECT_EQ(error.Message.find('\n'), std::string::npos) << c.Name << ": " << error.Message;
    }
}

TEST_F(JobFiles, TextBeyondAsciiInStringsAndComments)
{
    // Characters the parser cannot take as they stand reach it as escapes.
    const std::string path = JobFor(HexText, "# Prüfstand § 3\nstation = \"Prüfstand 3 — Straße\"\nlot = \"\"\"\\\n"
                                             "  §7 ライン\"\"\"\noperator = '張 伟'\n");
    Job job;
    JobError error;
    ASSERT_TRUE(ReadJob(path, job, error)) << error.Message;
    EXPECT_EQ(job.Station, "Prüfstand 3 — Straße");
    // The backslash at the end of the opening line makes TOML drop the line end and the two spaces
    // after it, so the value starts at the section sign.
    EXPECT_EQ(job.Lot, "§7 ライン");
    // This value is in single quotes, where TOML knows no escapes. It reads as it stands, while
    // 'Straße' in the malformed cases is refused.
    EXPECT_EQ(job.OperatorName, "張 伟");
}

TEST_F(JobFiles, BadValuesOfTheRequiredKeys)
{
    const std::string sha = Sha256Hex(HexText);
    // Here Text is the whole file, not an addition to JobFor's, because the required keys
    // themselves are wrong. No fw.hex is written in this test, so these errors have to come from
    // the job text alone. The hash case cuts one digit off and leaves 63; a missing mode has no
    // line to point at and gives 0.
    const BadJob cases[] = {
        {"mode word", "file = \"fw.hex\"\nimage_checksum = \"00FE-F088\"\nfile_sha256 = \"" + sha + "\"\nmode = \"usb\"\n",
         4, "'mode' must be \"ext\", \"bootloader\" or \"onboard\""},
        {"checksum form", "file = \"fw.hex\"\nimage_checksum = \"00FF0F77\"\nfile_sha256 = \"" + sha + "\"\nmode = \"ext\"\n",
         2, "'image_checksum' must be an image checksum"},
        {"hash length", "file = \"fw.hex\"\nimage_checksum = \"00FE-F088\"\nfile_sha256 = \"" + sha.substr(1) +
                            "\"\nmode = \"ext\"\n",
         3, "'file_sha256' must be 64 hex digits"},
        {"file empty", "file = \"\"\nimage_checksum = \"00FE-F088\"\nfile_sha256 = \"" + sha + "\"\nmode = \"ext\"\n",
         1, "'file' must be a non-empty string"},
        {"no mode", "file = \"fw.hex\"\nimage_checksum = \"00FE-F088\"\nfile_sha256 = \"" + sha + "\"\n", 0,
         "the job has no 'mode'"},
    };
    for (const BadJob& c : cases) {
        Job job;
        JobError error;
        EXPECT_FALSE(ReadJob(Write("bad.toml", c.Text), job, error)) << c.Name;
        EXPECT_EQ(error.Line, c.Line) << c.Name << ": " << error.Message;
        EXPECT_NE(error.Message.find(c.Message), std::string::npos) << c.Name << ": " << error.Message;
    }
    Job job;
    JobError error;
    EXPECT_FALSE(ReadJob(Utf8FromPath(dir_ / "missing.toml"), job, error));
    // An error without a line is printed with just the file name in front.
    EXPECT_EQ(JobErrorText("missing.toml", error), "missing.toml: cannot open the job file");
}

TEST_F(JobFiles, AJobWhoseHexFileChangedIsRefused)
{
    Job job;
    JobError error;
    const std::string path = JobFor(HexText);
    ASSERT_TRUE(ReadJob(path, job, error));
    std::string message;
    ASSERT_TRUE(CheckJobImage(job, message));

    // The same image with other line ends: the checksum agrees, the hash does not.
    std::string crlf = ":10800000000102030405060708090A0B0C0D0E0FF8\r\n:00000001FF\r\n";
    // Same records, other bytes. The hash is what tells the two files apart.
    Write("fw.hex", crlf);
    EXPECT_FALSE(CheckJobImage(job, message));
    EXPECT_NE(message.find("has changed since the job was made"), std::string::npos) << message;

    // A job whose checksum does not belong to its file.
    Write("fw.hex", HexText);
    // One more than the true sum. The file is back to its first text by now, so its hash agrees
    // and the checksum is the one thing left to object to.
    job.ImageChecksum = "00FE-F089";
    EXPECT_FALSE(CheckJobImage(job, message));
    EXPECT_NE(message.find("image checksum of the HEX file is 00FE-F088"), std::string::npos) << message;

    fs::remove(dir_ / "fw.hex");
    EXPECT_FALSE(CheckJobImage(job, message));
    EXPECT_NE(message.find("cannot be read"), std::string::npos) << message;
}

TEST_F(JobFiles, TheUnitSerialTable)
{
    Job job;
    JobError error;
    ASSERT_TRUE(ReadJob(JobFor(HexText, "[unit_serial]\naddress = 0xEF00\nformat = \"ascii\"\ndigits = 8\n"
                                        "prefix = \"QZ-\"\nfirst = 1\nlast = 99999999\nlease = 500\n"),
                        job, error))
        << error.Message;
    ASSERT_TRUE(job.UnitSerial);
    // 99999999 is the largest number that 8 digits can show, so this range just fits. The field at
    // 0xEF00 is outside the 16 data bytes at 0x8000, which is why the image check below passes.
    EXPECT_EQ(*job.UnitSerial, (UnitSerialField{0xEF00, UnitSerialFormat::Ascii, 8, "QZ-", 1, 99999999, 500}));
    std::string message;
    EXPECT_TRUE(CheckJobImage(job, message)) << message;

    ASSERT_TRUE(ReadJob(JobFor(HexText, "[unit_serial]\naddress = 0x8000\nformat = \"u32be\"\nfirst = 0\n"
                                        "last = 10\n"),
                        job, error))
        << error.Message;
    // The lease when the table gives none.
    EXPECT_EQ(job.UnitSerial->Lease, 100);
    // The field must be space the firmware leaves blank: the image has data there.
    EXPECT_FALSE(CheckJobImage(job, message));
    EXPECT_EQ(message, "The job cannot be run: unit serial: the image holds data at 0x8000 (the field at 0x8000 must "
                       "be 0xFF, space the firmware leaves for it): " + job.HexFile);
    // The same Job still holds the serial field of the read before, and reading has to clear it.
    ASSERT_TRUE(ReadJob(JobFor(HexText), job, error)) << error.Message;
    EXPECT_FALSE(job.UnitSerial) << "a job without the table has none";

    const std::string u32 = "[unit_serial]\naddress = 0xE000\nformat = \"u32le\"\n";
    const BadJob cases[] = {
        {"no range", u32, 5, "[unit_serial] has no 'first'"},
        {"unknown key", u32 + "first = 1\nlast = 2\nstep = 1\n", 10, "unknown key 'unit_serial.step'"},
        {"format word", "[unit_serial]\nformat = \"u16\"\n", 6,
         "'unit_serial.format' must be \"u32le\", \"u32be\" or \"ascii\""},
        {"address past 0xFFFF", "[unit_serial]\naddress = 0x10000\n", 6,
         "'unit_serial.address' must be a whole number from 0 to 65535"},
        {"number too long for a u32", u32 + "first = 1\nlast = 4294967295\n", 5,
         "unit serial: 4294967295 does not fit a u32 field"},
        {"number too long for its digits", "[unit_serial]\naddress = 0xE000\nformat = \"ascii\"\ndigits = 4\n"
                                          "first = 1\nlast = 10000\n",
         5, "unit serial: 10000 is too long for 4 digits"},
        {"outside the on-board region", "[unit_serial]\naddress = 0xF000\nformat = \"u32le\"\nfirst = 1\n"
                                        "last = 2\n",
         5, "unit serial: the field 0xF000-0xF003 lies outside the flash region 0x8000-0xEFFF of this mode"},
        {"a value, not a table", "unit_serial = 5\n", 5, "'unit_serial' must be a table"},
    };
    for (const BadJob& c : cases) {
        EXPECT_FALSE(ReadJob(JobFor(HexText, c.Text), job, error)) << c.Name;
        EXPECT_EQ(error.Line, c.Line) << c.Name << ": " << error.Message;
        EXPECT_NE(error.Message.find(c.Message), std::string::npos) << c.Name << ": " << error.Message;
    }
}

TEST_F(JobFiles, WhatTheWriterWritesReadsBack)
{
    Job job;
    // Quotes, a backslash and a tab must be escaped by the writer, or the file would not parse or
    // would read back changed.
    job.Name = "say \"hi\" \\ tab\there";
    // This folder and file are never created: writing and reading a job do not need the HEX file,
    // which CheckJobImage opens later.
    job.HexFile = Utf8FromPath(dir_ / "Prüfung" / "fw.hex");
    job.ImageChecksum = HexChecksum;
    job.FileSha256 = Sha256Hex(HexText);
    job.Mode = 1;
    job.Verify = true;
    job.Retries = 3;
    job.RestartDelaySeconds = 15;
    job.Station = "ライン 1";
    job.Lot = "";
    job.FlagAfterFailures = 1;
    job.SlotNames = {{"usb-0000:00:14.0-1.2", "A \"left\""}, {"1", "right"}};
    // The prefix holds a quote and a backslash, so strings inside the table need the same escaping
    // as those at the top level.
    job.UnitSerial = UnitSerialField{0xEF00, UnitSerialFormat::Ascii, 6, "Q\"Z\\", 1, 999999, 250};
    const std::string path = Utf8FromPath(dir_ / "written.toml");
    std::string message;
    ASSERT_TRUE(WriteJob(path, job, message)) << message;
    Job back;
    JobError error;
    ASSERT_TRUE(ReadJob(path, back, error)) << JobErrorText(path, error) << "\n" << JobText(job);
    EXPECT_EQ(back, job);
}

TEST_F(JobFiles, LineDatabaseKeys)
{
    Job job;
    JobError error;
    ASSERT_TRUE(ReadJob(JobFor(HexText), job, error)) << error.Message;
    EXPECT_TRUE(job.LineDb.empty());
    EXPECT_FALSE(job.LineCheckStrict);

    ASSERT_TRUE(ReadJob(JobFor(HexText, "line_db = \"host=db.line dbname=line\"\nline_check = \"strict\"\n"), job, error))
        << error.Message;
    EXPECT_EQ(job.LineDb, "host=db.line dbname=line");
    EXPECT_TRUE(job.LineCheckStrict);
    // The Job is still strict from the read before, so this shows that "bounded" sets the flag
    // back.
    ASSERT_TRUE(ReadJob(JobFor(HexText, "line_check = \"bounded\"\n"), job, error)) << error.Message;
    EXPECT_FALSE(job.LineCheckStrict);

    // A value of the wrong type gets the same message as a wrong word, since it names the two
    // words allowed.
    const BadJob cases[] = {
        {"check word", "line_check = \"maybe\"\n", 5, "'line_check' must be \"bounded\" or \"strict\""},
        {"check type", "line_check = true\n", 5, "'line_check' must be \"bounded\" or \"strict\""},
        {"empty conninfo", "line_db = \"\"\n", 5, "'line_db' must be a non-empty string"},
    };
    for (const BadJob& c : cases) {
        EXPECT_FALSE(ReadJob(JobFor(HexText, c.Text), job, error)) << c.Name;
        EXPECT_EQ(error.Line, c.Line) << c.Name << ": " << error.Message;
        EXPECT_NE(error.Message.find(c.Message), std::string::npos) << c.Name << ": " << error.Message;
    }

    Job written;
    written.Name = "written";
    written.HexFile = Utf8FromPath(dir_ / "fw.hex");
    written.ImageChecksum = HexChecksum;
    written.FileSha256 = Sha256Hex(HexText);
    // The URI form of a PostgreSQL connection string; the key=value form is read above. Both are
    // plain text to the job file and must come back unchanged.
    written.LineDb = "postgresql://flash@db.line/line?sslmode=verify-full";
    written.LineCheckStrict = true;
    const std::string path = Utf8FromPath(dir_ / "written.toml");
    std::string message;
    ASSERT_TRUE(WriteJob(path, written, message)) << message;
    Job back;
    ASSERT_TRUE(ReadJob(path, back, error)) << JobErrorText(path, error);
    EXPECT_EQ(back, written);
}

}  // namespace
