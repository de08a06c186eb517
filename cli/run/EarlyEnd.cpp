#include "cli/run/EarlyEnd.h"

#include "cli/Commands.h"
#include "cli/report/RunLog.h"
#include "core/Reporting.h"
#include "hid/AccessHint.h"
#include "hid/HidController.h"
#include "run/DeviceSurvey.h"

#include <ostream>

int EndEarly(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log, int status,
             const char* reason, const std::string& message, const std::string& result, int mode)
{
    if (!message.empty()) {
        err << message << "\n";
        log.WriteLine(message);
    }
    // The reason stands in when there is no result text: an interrupted run is logged as
    // "interrupted", a run without a target as "No Device.".
    log.SetResult(result.empty() ? reason : result);
    if (options.Json) {
        RunRecord early;
        early.Command = options.Command;
        // A caller that knows the mode of the target found passes it; otherwise the record shows
        // the mode asked for in the options.
        early.Mode = mode == NoMode ? options.Ui.Mode : mode;
        early.Refusal = reason;
        early.Interrupted = status == ExitInterrupted;
        // Without a result the list stays empty instead of holding one empty string.
        if (!result.empty())
            early.Results = {result};
        early.Elapsed = ElapsedText(0);
        out << JsonRun(early, status) << std::endl;
    }
    return status;
}

int EndInterrupted(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log, int mode)
{
    return EndEarly(options, out, err, log, ExitInterrupted, "interrupted", "qz47flash-cli: interrupted", "", mode);
}

int EndNoTarget(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log,
                HidController& hid, const DeviceTables& tables, int mode, const std::string& message,
                const std::function<void()>& sayNoDevice)
{
    // An interface that could not be opened may be the reason that no target was found, so this
    // hint comes before the general message.
    if (!hid.LastOpenError().empty())
        err << AccessHint(hid.LastOpenError(), options.DeviceTableFile) << "\n";
    if (!message.empty()) {
        err << message << "\n";
    } else {
        err << (mode == NoMode ? std::string("qz47flash-cli: no target found")
                               : std::string("qz47flash-cli: no target of the mode '") + ModeName(mode) + "' found")
            << (options.WaitMs != 0 ? " in the time given" : " (--wait SECONDS gives it time to arrive)") << "\n";
    }
    // The survey runs without trying to open anything: it explains the failure from IDs and
    // capabilities alone.
    for (const std::string& line : WhyNoTarget(SurveyDevices(hid, tables, false), mode, options.DeviceTableFile)) {
        err << line << "\n";
        log.WriteLine(line);
    }
    sayNoDevice();
    // The message is already written, so an empty one keeps EndEarly from printing it again.
    return EndEarly(options, out, err, log, ExitNoTarget, "no target", "", "No Device.", mode);
}

int EndIfUnavailable(const TargetRunOptions& options, std::ostream& out, std::ostream& err, RunLog& log, int mode,
                     bool slaveShown)
{
    // Needs the mode of the target found, so it is called after the search. ExitOk means that
    // nothing was written and the command may go on.
    const TargetCommand command = options.Command;
    if ((command == TargetCommand::FlashTest || command == TargetCommand::Connect) && mode == OnBoard)
        return EndEarly(options, out, err, log, ExitUsage, "not available in this mode",
                        std::string("qz47flash-cli: ") + CommandName(command) + " is not available in On Board mode",
                        "", OnBoard);
    if (command == TargetCommand::SlaveUpdate && !slaveShown)
        return EndEarly(options, out, err, log, ExitNoTarget, "no target",
                        "qz47flash-cli: slave-update needs an On Board target with a slave controller", "", mode);
    return ExitOk;
}
