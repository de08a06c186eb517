#include "cli/run/Launch.h"

#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/SignalWatcher.h"
#include "cli/run/AllBoardsRun.h"
#include "cli/run/EarlyEnd.h"
#include "cli/run/OneBoardRun.h"
#include "core/Reporting.h"
#include "device/DeviceTables.h"
#include "hid/DeviceSource.h"
#include "image/HexReader.h"
#include "run/FlashFiles.h"
#include "sim/DeviceSources.h"

#include <memory>
#include <ostream>

namespace {

// Everything between the header and the footer of the log file. The checks
// before any board is touched are the same for one board and for --all.
int RunLogged(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log,
              const HexFileCheck& file)
{
    const TargetCommand command = options.Command;
    // The other commands never read a HEX file, so for them Opened is false without being an
    // error.
    if ((command == TargetCommand::Download || command == TargetCommand::Verify) && !file.Opened) {
        const std::string text = FileNotFoundText(options.Ui.HexFile);
        return EndEarly(options, out, err, log, ExitUsage, "file not found", text, text);
    }
    if (options.Command == TargetCommand::Download) {
        // A copy, so that AssumeYes can be taken from the Ui options: the refusal and the
        // confirmation check further down then follow the same flag.
        ImageRules rules = options.Image;
        rules.AssumeYes = options.Ui.AssumeYes;
        if (const auto refusal = RefuseImage(file.Findings, file.Checksum, rules)) {
            err << "File: " << options.Ui.HexFile << "\n";
            // Printed before the refusal because its message says "see above".
            for (const std::string& finding : file.Findings) {
                err << finding << "\n";
                log.WriteLine(finding);
            }
            return EndEarly(options, out, err, log, ExitUsage, refusal->Reason.c_str(),
                            "qz47flash-cli: " + refusal->Message);
        }
    }
    // Without a terminal nobody can answer the question, so a download or erase stops here, before
    // a board is looked for. The other commands go on without --yes.
    if ((command == TargetCommand::Download || command == TargetCommand::Erase) && !options.Ui.AssumeYes &&
        !IsTerminal(StdIn))
        return EndEarly(options, out, err, log, ExitUsage, "not confirmed",
                        std::string("qz47flash-cli ") + CommandName(command) + ": the " + CommandName(command) +
                            " must be confirmed; without a terminal give --yes");
    std::string error;
    const DeviceTables* tables = ActiveDeviceTables(options.DeviceTableFile, error);
    if (tables == nullptr)
        return EndEarly(options, out, err, log, ExitUsage, "tables refused", "qz47flash-cli: " + error);

    // Before any thread starts: the reading and hot-plug threads inherit it.
    SignalWatcher::BlockSignals();
    // Owned here for the whole run; the run itself holds only a reference to it.
    const std::unique_ptr<DeviceSource> source = MakeDeviceSource(*tables, options.Simulate, options.All, error);
    if (!source)
        return EndEarly(options, out, err, log, ExitUsage, "cannot start", "qz47flash-cli: " + error);
    return options.All ? RunAllBoards(options, *tables, *source, out, err, log)
                       : RunOneBoard(options, *tables, *source, out, err, log);
}

}  // namespace

RunLogHeader RunLogHeaderOf(const TargetRunOptions& options, const HexFileCheck& file)
{
    RunLogHeader header;
    header.CommandLine = options.CommandLine;
    header.TablesSource = options.DeviceTableFile.empty() ? "built-in" : options.DeviceTableFile;
    header.HexFile = options.Ui.HexFile;
    // Left empty when no file was read, so that the header does not show the default 0 as a
    // checksum.
    header.Checksum = file.Opened ? ChecksumText(file.Checksum) : "";
    header.Mode = options.Ui.Mode == NoMode ? "the mode of the first target found" : ModeName(options.Ui.Mode);
    return header;
}

int RunTargetCommand(const TargetRunOptions& options, std::ostream& out, std::ostream& err)
{
    HexFileCheck file;
    if (options.Command == TargetCommand::Download || options.Command == TargetCommand::Verify)
        file = CheckHexFile(options.Ui.HexFile);
    RunLog log;
    // Tried before the other checks, so a command whose log cannot be written ends without a
    // header and without reaching a board.
    if (!options.LogFile.empty() && !log.Open(options.LogFile))
        return EndEarly(options, out, err, log, ExitUsage, "log not writable",
                        "qz47flash-cli: cannot write " + options.LogFile);
    log.WriteHeader(RunLogHeaderOf(options, file));
    // Early ends come back as a status too, so the footer is written for them as well as for full
    // runs.
    const int status = RunLogged(options, out, err, log, file);
    log.WriteFooter(status);
    return status;
}
