#pragma once
// The station's link to the line's database, when its job or command line
// names one: a sender on a thread of its own takes the local records there.
// Nothing here waits for the line database.
#include "run/station/Station.h"

#include <functional>
#include <cstdint>
#include <memory>
#include <string>

class LineSenderThread;
class LinePassedAsker;
class UnitSerialLeaseSource;

class StationLine {
public:
    using Notice = std::function<void(const std::string&)>;

    // Whether conninfo can be used (libpq reads it, it carries no password),
    // before anything starts; false with one line for the operator.
    static bool Check(const std::string& conninfo, std::string& message);
    // Starts the sender of the records at localPath. notice is told (on the
    // sender's thread) what the line database did: schema made, unreachable,
    // reachable again. nullptr with one line for the operator (never a
    // password) when the CONNINFO is refused.
    static std::unique_ptr<StationLine> Start(const std::string& localPath, const std::string& conninfo,
                                              Notice notice, std::string& message);
    // Leases of unit serials from the line database for this station and
    // job, taken on a thread of their own.
    static std::unique_ptr<UnitSerialLeaseSource> UnitSerialLeases(const std::string& conninfo,
                                                                   const std::string& station,
                                                                   const std::string& job);
    ~StationLine();  // waits for a question or a record in flight, at most about 2 s
    StationLine(const StationLine&) = delete;
    StationLine& operator=(const StationLine&) = delete;

    // A record was committed locally.
    void Wake();
    // "line database: 12 records waiting (last sent ...)".
    std::string StatusText() const;
    // "Passed before?" of the line database, answered on the asker's thread
    // within about boundMs.
    void AskPassed(const std::string& job, const std::string& serial, std::uint32_t boundMs,
                   std::function<void(LineVerdict)> done);

private:
    StationLine(std::unique_ptr<LineSenderThread> sender, std::unique_ptr<LinePassedAsker> asker);
    std::unique_ptr<LineSenderThread> sender_;
    std::unique_ptr<LinePassedAsker> asker_;
};
