#pragma once
// What the sender needs of the line database: open it, store a record.
#include "station/Records.h"

#include <memory>
#include <string>

class LineLink {
public:
    virtual ~LineLink() = default;
    // Connects and brings the schema up to date. notice says what that did
    // ("line database: schema created (version 2)"); empty when nothing.
    virtual bool Open(std::string& notice, std::string& message) = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    // Stores the record unless the line database holds its attempt id
    // already; true once the server has committed it. False: the record may
    // or may not be stored (the reply was lost), so it is sent again.
    virtual bool Send(const AttemptRecord& record, std::string& message) = 0;
};

// The real one: libpq, the records stored with this host name.
std::unique_ptr<LineLink> MakePgLineLink(const std::string& conninfo, const std::string& host);
// This PC's host name, for the records it sends.
std::string LocalHostName();
