#pragma once
// What the sender needs of the line database: open it, store a record.
#include "station/Records.h"

#include <functional>
#include <memory>
#include <string>

enum class LineSend {
    Stored,   // the server has committed it, or held it already
    Refused,  // the server refuses this record itself, and would again
    Failed,   // not stored, or the reply was lost: sent again later
};

class LineLink {
public:
    virtual ~LineLink() = default;
    // Connects and brings the schema up to date. notice says what that did
    // ("line database: schema created (version 2)"); empty when nothing.
    virtual bool Open(std::string& notice, std::string& message) = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    // Stores the record unless the line database holds its attempt id
    // already. Failed: the record may or may not be stored (the reply was
    // lost), so it is sent again. message says why when not Stored.
    virtual LineSend Send(const AttemptRecord& record, std::string& message) = 0;
    // From now on a wait on the line database ends, and a query in flight is
    // cancelled, once giveUp says so (the station's end).
    virtual void GiveUpWhen(std::function<bool()> giveUp) = 0;
};

// The real one: libpq, the records stored with this host name; a query the
// server does not answer within queryLimitMs is cancelled and tried again.
std::unique_ptr<LineLink> MakePgLineLink(const std::string& conninfo, const std::string& host,
                                         std::uint32_t queryLimitMs = 10000);
// This PC's host name, for the records it sends.
std::string LocalHostName();
