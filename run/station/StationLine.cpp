#include "run/station/StationLine.h"

#ifdef QZ47_LINE_DB
#include "line/ConnInfo.h"
#include "line/LineSender.h"
#endif

#ifdef QZ47_LINE_DB

bool LineDatabaseBuiltIn()
{
    return true;
}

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
    return std::unique_ptr<StationLine>(new StationLine(std::move(sender)));
}

StationLine::StationLine(std::unique_ptr<LineSenderThread> sender) : sender_(std::move(sender)) {}

StationLine::~StationLine() = default;

void StationLine::Wake()
{
    sender_->Wake();
}

std::string StationLine::StatusText() const
{
    return LineStatusText(sender_->Status());
}

#else

// Never made in a build without libpq: Start refuses.
class LineSenderThread {};

bool LineDatabaseBuiltIn()
{
    return false;
}

bool StationLine::Check(const std::string&, std::string& message)
{
    message = "this build has no line database (it was built without libpq): --line-db and line_db cannot be used";
    return false;
}

std::unique_ptr<StationLine> StationLine::Start(const std::string& conninfo, const std::string&, Notice,
                                                std::string& message)
{
    Check(conninfo, message);
    return nullptr;
}

StationLine::StationLine(std::unique_ptr<LineSenderThread> sender) : sender_(std::move(sender)) {}

StationLine::~StationLine() = default;

void StationLine::Wake() {}

std::string StationLine::StatusText() const
{
    return {};
}

#endif
