#pragma once
// Which unit serial each board gets. The book lives in the station's records
// database (tables beside the attempts) and is shared by every slot and every
// station process on the PC: each number is taken in one BEGIN IMMEDIATE
// transaction, so no two boards are ever handed the same one.
//
// A number goes through two states:
//   reserved  handed to a slot for the board in it; nothing is written yet.
//             Released when the board leaves before the erase pass, or when
//             the same slot takes a number again (after a crash, say), it may
//             be handed out again.
//   written   the board's attempt reached the erase pass: the board may hold
//             it, so it is never handed to another board, whatever the outcome.
//
// Fresh numbers come from leases: stretches of the job's range the book may
// hand out. Without a line database the station's own lease source grants
// the whole range at once; a line database grants `lease` numbers at a time.
#include "station/UnitSerial.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

// A stretch of numbers granted to this station, first..last inclusive.
struct UnitSerialLease {
    std::int64_t First = 0;
    std::int64_t Last = 0;
};

// Where leases come from. Called outside the book's transactions (a line
// database may be slow or away).
class UnitSerialLeaseSource {
public:
    virtual ~UnitSerialLeaseSource() = default;
    enum class Answer { Granted, RangeUsedUp, Unavailable };
    // A lease of at most count numbers of first..last that no other station
    // holds. Unavailable (with a message) when the source cannot be reached.
    virtual Answer TakeLease(const UnitSerialField& field, UnitSerialLease& lease, std::string& message) = 0;
};

// Without a line database: the whole range is this database's own.
class LocalUnitSerialLeases : public UnitSerialLeaseSource {
public:
    Answer TakeLease(const UnitSerialField& field, UnitSerialLease& lease, std::string& message) override;
};

// The board a number is asked for.
struct UnitSerialRequest {
    std::string Holder;                   // the slot: station name and slot location, stable over restarts
    std::string Job;
    std::string UsbSerial;                // empty when the board has none
    std::optional<std::int64_t> InFlash;  // DecodeUnitSerial of the board's flash before anything is erased
};

struct UnitSerialGrant {
    enum class Outcome {
        Fresh,        // a number not given to any board before (reserved now)
        Kept,         // the number this board was written with before
        RangeUsedUp,  // every number of the range is written: flash nothing
        NoLease,      // the lease source is away and the local leases are used up: flash nothing, try later
        Failed,       // the database failed: flash nothing
    };
    Outcome Result = Outcome::Failed;
    std::int64_t Number = 0;
    std::string Message;                  // for the states that flash nothing
};

class UnitSerialBook {
public:
    ~UnitSerialBook();
    UnitSerialBook(const UnitSerialBook&) = delete;
    UnitSerialBook& operator=(const UnitSerialBook&) = delete;

    // Opens the book in the records database at path (creating its tables).
    // The lease source (nullptr: the local one) must outlive the book.
    static std::unique_ptr<UnitSerialBook> Open(const std::string& path, UnitSerialLeaseSource* leases,
                                                std::string& message);

    // Before the erase pass of a board's first attempt: its number. A board
    // written before keeps its number (by USB serial, or without one by the
    // number in its flash when this book wrote it); otherwise the lowest number
    // of the held leases that no board has and no other slot holds. A number
    // the same holder still had reserved is released first.
    UnitSerialGrant Take(const UnitSerialField& field, const UnitSerialRequest& request);
    // When the attempt reaches the erase pass (before the first erase
    // command): the number is written from now on, never to be handed out
    // again. false when the number is not this holder's to write.
    bool MarkWritten(std::int64_t number, const std::string& holder, std::string& message);
    // The board left before any of its attempts reached the erase pass.
    bool Release(std::int64_t number, const std::string& holder, std::string& message);

private:
    UnitSerialBook() = default;
    UnitSerialGrant Reserve(const UnitSerialField& field, const UnitSerialRequest& request, bool& needLease);
    sqlite3* db_ = nullptr;
    UnitSerialLeaseSource* leases_ = nullptr;
    LocalUnitSerialLeases local_;
};
