// qz47flash-cli job: writes the job file a station runs, for one HEX file.
#include "run/Args.h"
#include "cli/Commands.h"
#include "run/FlashFiles.h"
#include "core/Utf8Path.h"
#include "image/Descriptor.h"
#include "image/HexReader.h"
#include "station/Job.h"
#include "station/Sha256.h"

#include <charconv>
#include <filesystem>
#include <memory>
#include <ostream>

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
    "  -h, --help             show this text\n";

constexpr OptionInfo JobOptionTable[] = {
    {"--mode", true},      {"--output", true, 'o'}, {"--verify", false}, {"--i2c", false},
    {"--skip-blank", false}, {"--update", false},   {"--retries", true},  {"--delay", true},
    {"--station", true},   {"--lot", true},         {"--operator", true}, {"--name", true},
    {"--force", false},    {"--help", false, 'h'},
};

bool ParseNumber(const std::string& text, int low, int high, int& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// The HEX file as the job names it: relative to the job's folder when it lies
// in or below it (the two move together), absolute otherwise.
std::string JobFileReference(const std::string& hexPath, const std::string& jobPath)
{
    std::error_code error;
    const auto hex = std::filesystem::absolute(PathFromUtf8(hexPath), error).lexically_normal();
    const auto folder = std::filesystem::absolute(PathFromUtf8(jobPath), error).parent_path().lexically_normal();
    const auto relative = hex.lexically_relative(folder);
    if (!relative.empty() && *relative.begin() != "..")
        return Utf8FromPath(relative.generic_u8string());
    return Utf8FromPath(hex);
}

}  // namespace

std::vector<OptionInfo> JobOptions()
{
    return {std::begin(JobOptionTable), std::end(JobOptionTable)};
}

int JobCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(args, JobOptionTable, parsed, error)) {
        err << "qz47flash-cli job: " << error << "\n" << HelpHint("job");
        return ExitUsage;
    }
    if (parsed.Has("--help")) {
        out << JobUsage;
        return ExitOk;
    }
    const auto usage = [&](const std::string& message) {
        err << "qz47flash-cli job: " << message << "\n" << HelpHint("job");
        return ExitUsage;
    };
    if (parsed.Positional.size() != 1)
        return usage("expected one HEX file");
    const std::string* modeName = parsed.Value("--mode");
    const std::string* output = parsed.Value("--output");
    if (modeName == nullptr)
        return usage("--mode is required: ext, bootloader or onboard");
    if (output == nullptr)
        return usage("-o JOB is required: the job file to write");

    Job job;
    const auto mode = ParseModeName(*modeName);
    if (!mode)
        return usage("unknown mode '" + *modeName + "' (ext, bootloader or onboard)");
    job.Mode = *mode;
    if (const std::string* retries = parsed.Value("--retries"); retries && !ParseNumber(*retries, 0, 10, job.Retries))
        return usage("--retries takes a number from 0 to 10");
    if (const std::string* delay = parsed.Value("--delay");
        delay && !ParseNumber(*delay, 1, 15, job.RestartDelaySeconds))
        return usage("--delay takes a number of seconds from 1 to 15");
    job.Verify = parsed.Has("--verify");
    job.I2c = parsed.Has("--i2c");
    job.SkipBlank = parsed.Has("--skip-blank");
    job.Update = parsed.Has("--update");
    for (const auto& [option, field] : {std::pair{"--station", &job.Station}, std::pair{"--lot", &job.Lot},
                                        std::pair{"--operator", &job.OperatorName}, std::pair{"--name", &job.Name}})
        if (const std::string* value = parsed.Value(option))
            *field = *value;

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

    job.HexFile = JobFileReference(hexPath, *output);
    std::string message;
    if (!WriteJob(*output, job, message)) {
        err << "qz47flash-cli job: " << message << "\n";
        return ExitFailure;
    }
    // Read back as a station will read it: what was written is what runs.
    Job check;
    JobError jobError;
    if (!ReadJob(*output, check, jobError) || !CheckJobImage(check, message)) {
        err << "qz47flash-cli job: the written job does not read back: "
            << (jobError.Message.empty() ? message : JobErrorText(*output, jobError)) << "\n";
        return ExitFailure;
    }
    out << "Job: " << *output << "\n"
        << "File: " << check.HexFile << "\n"
        << "Checksum: " << job.ImageChecksum << "\n"
        << "SHA-256: " << job.FileSha256 << "\n"
        << "Mode: " << JobModeWord(job.Mode) << "\n";
    return ExitOk;
}
