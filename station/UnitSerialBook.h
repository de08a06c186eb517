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
// the whole range at once; a line database grants `lease` numbers at a time,
// each lease kept here with the line database's id of it, so that a station
// started again goes on with what is left of its own leases.
#include "station/UnitSerial.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

// A stretch of numbers granted to this station, first..last inclusive.
struct UnitSerialLease {
    std::int64_t First = 0;
    std::int64_t Last = 0;
    std::int64_t LineId = 0;  // the line database's id of the lease; 0 for the local one
};

// The line leases a book held before this process used them: each with the
// highest of its numbers the book has written (First - 1 for none), and the
// newest line lease id the book knows for the range (used up ones included).
struct HeldUnitSerialLeases {
    struct Held {
        UnitSerialLease Lease;
        std::int64_t HighestWritten = 0;
    };
    std::vector<Held> Leases;
    std::int64_t NewestId = 0;
};

// Where leases come from. Called inside the book's calls, on the station's
// loop: a line database's source answers from what its own thread learnt and
// waits at most waitMs.
class UnitSerialLeaseSource {
public:
    virtual ~UnitSerialLeaseSource() = default;
    enum class Answer { Granted, RangeUsedUp, Unavailable };
    // Whether leases come from a line database (each with its id there).
    virtual bool FromLine() const { return false; }
    // A lease of at most field.Lease numbers of first..last that no other
    // station holds, for the book with this id. Unavailable (with a message)
    // when the source cannot be reached within waitMs (a line database is
    // then asked on, so that a later call may find the lease).
    virtual Answer TakeLease(const UnitSerialField& field, const std::string& book, std::uint32_t waitMs,
                             UnitSerialLease& lease, std::string& message) = 0;
    // Whether the line leases the book held before may still be used. Stale:
    // the line database does not know one of them as this book's (on this
    // host), holds a record of a number in one higher than any the book wrote
    // in it, or knows a newer lease of this book that the book lacks (a database restored from
    // an old backup): none of their numbers may be handed out. Unknown: not
    // answered within waitMs (go on with them; asked again at the next call).
    enum class Standing { Good, Stale, Unknown };
    virtual Standing CheckHeld(const UnitSerialField&, const std::string& /*book*/, const HeldUnitSerialLeases&,
                               std::uint32_t /*waitMs*/)
    {
        return Standing::Good;
    }
};

// Without a line database: the whole range is this database's own.
class LocalUnitSerialLeases : public UnitSerialLeaseSource {
public:
    Answer TakeLease(const UnitSerialField& field, const std::string& book, std::uint32_t waitMs,
                     UnitSerialLease& lease, std::string& message) override;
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

    // This database's own id (a UUID made with it), by which a line database
    // knows the leases it took.
    const std::string& Id() const { return id_; }

private:
    UnitSerialBook() = default;
    bool Prepare();
    UnitSerialGrant Reserve(const UnitSerialField& field, const UnitSerialRequest& request, bool& needLease,
                            std::int64_t& left);
    void CheckHeldLeases(const UnitSerialField& field);
    bool EndIfWritten(std::int64_t lease, std::int64_t first, std::int64_t last);
    enum class Kept { Stored, Held, Failed };
    Kept KeepLease(const UnitSerialLease& lease);
    const char* Usable() const;

    sqlite3* db_ = nullptr;
    std::string id_;
    UnitSerialLeaseSource* leases_ = nullptr;
    LocalUnitSerialLeases local_;
    std::set<std::pair<std::int64_t, std::int64_t>> checked_;  // ranges whose held line leases were checked
    std::set<std::int64_t> taken_;                             // line leases kept by this process
};
