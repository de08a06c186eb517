#include "run/station/StationLine.h"

#include "station/UnitSerialBook.h"

#include "line/ConnInfo.h"
#include "line/LineLeases.h"
#include "line/LineLink.h"
#include "line/LineSender.h"
#include "line/PassedCheck.h"

bool StationLine::Check(const std::string& conninfo, std::string& message)
{
    return CheckConnInfo(conninfo, message);
}

std::unique_ptr<StationLine> StationLine::Start(const std::string& localPath, const std::string& conninfo,
                                                Notice notice, std::string& message)
{
    std::unique_ptr<LineSenderThread> sender = StartLineSender(localPath, conninfo, std::move(notice), message);
    if (!sender)
        return nullptr;
    return std::unique_ptr<StationLine>(
        new StationLine(std::move(sender), std::make_unique<LinePassedAsker>(conninfo)));
}

StationLine::StationLine(std::unique_ptr<LineSenderThread> sender, std::unique_ptr<LinePassedAsker> asker)
    : sender_(std::move(sender)), asker_(std::move(asker))
{
}

std::unique_ptr<UnitSerialLeaseSource> StationLine::UnitSerialLeases(const std::string& conninfo,
                                                                     const std::string& station,
                                                                     const std::string& job)
{
    return std::make_unique<LineUnitSerialLeases>(conninfo, LocalHostName(), station, job);
}

StationLine::~StationLine()
{
    asker_.reset();  // its last answer comes before the sender goes
    sender_.reset();
}

void StationLine::AskPassed(const std::string& job, const std::string& serial, std::uint32_t boundMs,
                            std::function<void(LineVerdict)> done)
{
    asker_->Ask(job, serial, boundMs, [done = std::move(done)](LineAnswer answer, const std::string&) {
        done(answer == LineAnswer::Passed      ? LineVerdict::Passed
             : answer == LineAnswer::NotPassed ? LineVerdict::NotPassed
                                               : LineVerdict::NoAnswer);
    });
}

void StationLine::Wake()
{
    sender_->Wake();
}

std::string StationLine::StatusText() const
{
    return LineStatusText(sender_->Status());
}
