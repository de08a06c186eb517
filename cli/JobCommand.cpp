// qz47flash-cli job: writes the job file a station runs, for one HEX file.
#include "run/Args.h"
#include "cli/Commands.h"
#include "cli/JobCommand.h"
#include "run/FlashFiles.h"
#include "core/Utf8Path.h"
#include "image/Descriptor.h"
#include "image/HexReader.h"
#include "station/Job.h"
#include "station/Sha256.h"

#include <charconv>
#include <filesystem>
#include <memory>
#include <tuple>
#include <ostream>
#include <utility>

namespace {

constexpr const char* JobUsage =
    "Usage: qz47flash-cli job FILE.hex --mode ext|bootloader|onboard -o JOB.toml [OPTIONS]\n"
    "\n"
    "Writes a job for a station: the HEX file with its image checksum and\n"
    "SHA-256, the mode and the options below. A station refuses the job when the\n"
    "file no longer matches. A HEX file with findings of the reader needs --force.\n"
    "\n"
    "      --mode MODE        download path: ext, bootloader or onboard\n"
    "  -o, --output FILE      the job file to write\n"
    "      --verify           read back and compare after writing\n"
    "      --i2c              the I2C link\n"
    "      --skip-blank       skip blank regions when writing\n"
    "      --update           re-flash options of an update\n"
    "      --retries N        further attempts after a failed one (0-10, default 0)\n"
    "      --delay SECONDS    restart delay (1-15, default 5)\n"
    "      --station NAME     the station's name in the records\n"
    "      --lot LOT          the production lot in the records\n"
    "      --operator NAME    the operator (default: asked when the station starts)\n"
    "      --name NAME        the job's name (default: the job file's name)\n"
    "      --force            write a job for a HEX file that has findings\n"
    "\n"
    "A unit serial of its own for each board, written into its copy of the image:\n"
    "      --unit-serial-address ADDR   where (0xEF00; blank in the image, in the mode's region)\n"
    "      --unit-serial-format F       u32le, u32be or ascii\n"
    "      --unit-serial-digits D       ascii: zero-padded decimal digits (1-18)\n"
    "      --unit-serial-prefix P       ascii: printable characters before the digits\n"
    "      --unit-serial-first N        the first number of the range\n"
    "      --unit-serial-last M         the last number of the range\n"
    "      --unit-serial-lease N        numbers taken from a line database at a time (default 100)\n"
    "  -h, --help             show this text\n";

constexpr OptionInfo JobOptionTable[] = {
    {"--mode", true},      {"--output", true, 'o'}, {"--verify", false}, {"--i2c", false},
    {"--skip-blank", false}, {"--update", false},   {"--retries", true},  {"--delay", true},
    {"--station", true},   {"--lot", true},         {"--operator", true}, {"--name", true},
    {"--force", false},    {"--help", false, 'h'},
    {"--unit-serial-address", true}, {"--unit-serial-format", true}, {"--unit-serial-digits", true},
    {"--unit-serial-prefix", true},  {"--unit-serial-first", true},  {"--unit-serial-last", true},
    {"--unit-serial-lease", true},
};

// Accepts a plain decimal number that fills the whole text: "5" passes, while "5s", "+5" and an
// empty text fail. The range is tested after the conversion, so "12" for 0 to 10 returns false
// with value already set to 12; a caller must not use value after a failure.
bool ParseNumber(const std::string& text, int low, int high, int& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// A whole number, decimal or with 0x hexadecimal.
bool ParseWhole(const std::string& text, std::int64_t high, std::int64_t& value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.data() + (hex ? 2 : 0);
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value, hex ? 16 : 10);
    return error == std::errc() && end == text.data() + text.size() && value >= 0 && value <= high;
}

// The --unit-serial-* options into job.UnitSerial; the field's own checks
// follow once the mode is known. false with the usage message.
bool ReadUnitSerialOptions(const ParsedArgs& parsed, Job& job, std::string& message)
{
    const auto value = [&](const char* name) { return parsed.Value(std::string("--unit-serial-") + name); };
    bool any = false;
    for (const OptionInfo& option : JobOptionTable)
        any = any || (option.Name.starts_with("--unit-serial-") && parsed.Has(std::string(option.Name)));
    if (!any)
        return true;
    UnitSerialField field;
    std::int64_t number = 0;
    for (const char* required : {"address", "format", "first", "last"})
        if (value(required) == nullptr) {
            message = std::string("--unit-serial-") + required + " is needed with the other --unit-serial options";
            return false;
        }
    if (!ParseWhole(*value("address"), 0xFFFF, number)) {
        message = "--unit-serial-address takes an address from 0 to 0xFFFF";
        return false;
    }
    field.Address = static_cast<std::uint32_t>(number);
    const auto format = UnitSerialFormatFromWord(*value("format"));
    if (!format) {
        message = "--unit-serial-format takes u32le, u32be or ascii";
        return false;
    }
    field.Format = *format;
    const struct {
        const char* Name;
        std::int64_t High;
        std::int64_t* Into;
    } numbers[] = {{"first", INT64_MAX, &field.First}, {"last", INT64_MAX, &field.Last}};
    for (const auto& [name, high, into] : numbers)
        if (!ParseWhole(*value(name), high, *into)) {
            message = std::string("--unit-serial-") + name + " takes a whole number";
            return false;
        }
    for (const auto& [name, low, high, into] :
         {std::tuple{"digits", 1, UnitSerialMaxDigits, &field.Digits}, std::tuple{"lease", 1, 1000000, &field.Lease}})
        if (const std::string* text = value(name); text && !ParseNumber(*text, low, high, *into)) {
            message = std::string("--unit-serial-") + name + " takes a number from " + std::to_string(low) + " to " +
                      std::to_string(high);
            return false;
        }
    if (const std::string* prefix = value("prefix"))
        field.Prefix = *prefix;
    job.UnitSerial = field;
    return true;
}

// The HEX file as the job names it: relative to the job's folder when it lies
// in or below it (the two move together), absolute otherwise.
std::string JobFileReference(const std::string& hexPath, const std::string& jobPath)
{
    std::error_code error;
    // Both paths are made absolute and normalised first, because lexically_relative compares them
    // part by part without looking at the disk. The job file therefore need not exist yet.
    const auto hex = std::filesystem::absolute(PathFromUtf8(hexPath), error).lexically_normal();
    const auto folder = std::filesystem::absolute(PathFromUtf8(jobPath), error).parent_path().lexically_normal();
    const auto relative = hex.lexically_relative(folder);
    // For /w/fw/a.hex and the job /w/x.toml the result is "fw/a.hex". For /w/a.hex and
    // /w/jobs/x.toml it would start with "..", so the absolute path is used. It is empty when the
    // two have no common root, as with two Windows drives.
    if (!relative.empty() && *relative.begin() != "..")
        return Utf8FromPath(relative.generic_u8string());
    return Utf8FromPath(hex);
}

// The job's fields from the command's options (the table above).
bool TakeOptions(const ParsedArgs& parsed, Job& job, std::string& output, std::string& error)
{
    const auto refuse = [&](std::string message) {
        error = std::move(message);
        return false;
    };
    if (parsed.Positional.size() != 1)
        return refuse("expected one HEX file");
    const std::string* modeName = parsed.Value("--mode");
    const std::string* outputName = parsed.Value("--output");
    if (modeName == nullptr)
        return refuse("--mode is required: ext, bootloader or onboard");
    if (outputName == nullptr)
        return refuse("-o JOB is required: the job file to write");
    output = *outputName;

    const auto mode = ParseModeName(*modeName);
    if (!mode)
        return refuse("unknown mode '" + *modeName + "' (ext, bootloader or onboard)");
    job.Mode = *mode;
    if (const std::string* retries = parsed.Value("--retries"); retries && !ParseNumber(*retries, 0, 10, job.Retries))
        return refuse("--retries takes a number from 0 to 10");
    if (const std::string* delay = parsed.Value("--delay");
        delay && !ParseNumber(*delay, 1, 15, job.RestartDelaySeconds))
        return refuse("--delay takes a number of seconds from 1 to 15");
    job.Verify = parsed.Has("--verify");
    job.I2c = parsed.Has("--i2c");
    job.SkipBlank = parsed.Has("--skip-blank");
    job.Update = parsed.Has("--update");
    for (const auto& [option, field] : {std::pair{"--station", &job.Station}, std::pair{"--lot", &job.Lot},
                                        std::pair{"--operator", &job.OperatorName}, std::pair{"--name", &job.Name}})
        if (const std::string* value = parsed.Value(option))
            *field = *value;
    if (std::string problem; !ReadUnitSerialOptions(parsed, job, problem))
        return refuse(problem);
    if (job.UnitSerial)
        if (const std::string problem = UnitSerialFieldProblem(*job.UnitSerial, job.Mode); !problem.empty())
            return refuse(problem);
    return true;
}

}  // namespace

JobCommand::JobCommand() : Command("job", "write a station job for a HEX file") {}

std::span<const OptionInfo> JobCommand::Options() const
{
    return JobOptionTable;
}

void JobCommand::PrintHelp(std::ostream& out) const
{
    out << JobUsage;
}

int JobCommand::Run(const ParsedArgs& parsed, const std::vector<std::string>&, std::ostream& out,
                    std::ostream& err) const
{
    Job job;
    std::string output;
    std::string error;
    if (!TakeOptions(parsed, job, output, error))
        return UsageError(err, error);

    const std::string& hexPath = parsed.Positional.front();
    auto image = std::make_unique<FlashBuffer>();
    std::uint16_t highest = 0;
    const HexReadResult read = ReadHexFile(hexPath, *image, highest);
    if (!read.Opened || !Sha256OfFile(hexPath, job.FileSha256)) {
        err << FileNotFoundText(hexPath) << "\n";
        return ExitUsage;
    }
    job.ImageChecksum = ChecksumText(ImageChecksum(*image));
    if (const char* warning = ModeWarning(highest, job.Mode))
        err << warning << "\n";
    const std::vector<std::string> findings = HexFindingTexts(read);
    for (const std::string& finding : findings)
        err << finding << "\n";
    if (!findings.empty() && !parsed.Has("--force")) {
        err << "qz47flash-cli job: the HEX file is not clean (see above); no job was written. Check the file, or "
               "give --force to write the job all the same\n";
        return ExitUsage;
    }
    if (job.UnitSerial)
        if (const std::string problem = UnitSerialImageProblem(*job.UnitSerial, *image); !problem.empty()) {
            err << "qz47flash-cli job: " << problem << "; no job was written\n";
            return ExitUsage;
        }

    job.HexFile = JobFileReference(hexPath, output);
    std::string message;
    if (!WriteJob(output, job, message)) {
        err << "qz47flash-cli job: " << message << "\n";
        return ExitFailure;
    }
    // Read back as a station will read it: what was written is what runs.
    Job check;
    JobError jobError;
    if (!ReadJob(output, check, jobError) || !CheckJobImage(check, message)) {
        err << "qz47flash-cli job: the written job does not read back: "
            << (jobError.Message.empty() ? message : JobErrorText(output, jobError)) << "\n";
        return ExitFailure;
    }
    out << "Job: " << output << "\n"
        << "File: " << check.HexFile << "\n"
        << "Checksum: " << job.ImageChecksum << "\n"
        << "SHA-256: " << job.FileSha256 << "\n"
        << "Mode: " << JobModeWord(job.Mode) << "\n";
    if (job.UnitSerial)
        out << "Unit serials: " << UnitSerialText(*job.UnitSerial, job.UnitSerial->First) << " to "
            << UnitSerialText(*job.UnitSerial, job.UnitSerial->Last) << " (" << UnitSerialFormatWord(job.UnitSerial->Format)
            << " at 0x" << std::hex << std::uppercase << job.UnitSerial->Address << std::dec << ")\n";
    return ExitOk;
}
