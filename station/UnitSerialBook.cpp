#include "station/UnitSerialBook.h"

#include "station/SqliteStatement.h"

namespace {

constexpr const char* Schema = R"(
CREATE TABLE IF NOT EXISTS unit_serials (
    number INTEGER PRIMARY KEY,
    state TEXT NOT NULL CHECK (state IN ('reserved', 'written')),
    holder TEXT NOT NULL,
    job TEXT NOT NULL,
    usb_serial TEXT NOT NULL,
    time_utc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS unit_serials_by_board ON unit_serials (usb_serial, state);
CREATE TABLE IF NOT EXISTS unit_serial_leases (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    first INTEGER NOT NULL,
    last INTEGER NOT NULL,
    time_utc TEXT NOT NULL
);
)";

constexpr const char* Now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// BEGIN IMMEDIATE on construction; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db), open_(ExecWaiting(db, "BEGIN IMMEDIATE") == SQLITE_OK) {}
    ~Transaction()
    {
        if (open_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    explicit operator bool() const { return open_; }
    bool Commit()
    {
        open_ = false;
        return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

private:
    sqlite3* db_;
    bool open_;
};

bool Run(Statement& statement) { return statement && sqlite3_step(statement.get()) == SQLITE_DONE; }

// The first column of the first row; nullopt for no row or NULL.
std::optional<std::int64_t> First(Statement& query)
{
    if (!query || sqlite3_step(query.get()) != SQLITE_ROW || query.IsNull(0))
        return std::nullopt;
    return query.Number(0);
}

UnitSerialGrant Failure(sqlite3* db, const std::string& what)
{
    UnitSerialGrant grant;
    grant.Result = UnitSerialGrant::Outcome::Failed;
    grant.Message = SqliteMessage(db, what);
    return grant;
}

std::string RangeText(const UnitSerialField& field)
{
    return UnitSerialText(field, field.First) + ".." + UnitSerialText(field, field.Last);
}

}  // namespace

UnitSerialLeaseSource::Answer LocalUnitSerialLeases::TakeLease(const UnitSerialField& field, UnitSerialLease& lease,
                                                               std::string&)
{
    lease = {field.First, field.Last};
    return Answer::Granted;
}

UnitSerialBook::~UnitSerialBook()
{
    sqlite3_close_v2(db_);
}

std::unique_ptr<UnitSerialBook> UnitSerialBook::Open(const std::string& path, UnitSerialLeaseSource* leases,
                                                     std::string& message)
{
    std::unique_ptr<UnitSerialBook> book(new UnitSerialBook());
    book->leases_ = leases != nullptr ? leases : &book->local_;
    if (sqlite3_open_v2(path.c_str(), &book->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        message = SqliteMessage(book->db_, "cannot open the unit serials in " + path);
        return nullptr;
    }
    sqlite3_busy_timeout(book->db_, 10000);
    if (ExecWaiting(book->db_, "PRAGMA journal_mode = WAL") != SQLITE_OK ||
        ExecWaiting(book->db_, "PRAGMA synchronous = FULL") != SQLITE_OK ||
        ExecWaiting(book->db_, (std::string("BEGIN IMMEDIATE;") + Schema + "COMMIT;").c_str()) != SQLITE_OK) {
        message = SqliteMessage(book->db_, "cannot prepare the unit serials in " + path);
        return nullptr;
    }
    return book;
}

UnitSerialGrant UnitSerialBook::Take(const UnitSerialField& field, const UnitSerialRequest& request)
{
    // A granted lease that adds no number to those held means the range is
    // used up; a few rounds cover leases that other processes use up meanwhile.
    bool heldBefore = false;
    for (int round = 0; round < 8; ++round) {
        bool needLease = false;
        UnitSerialGrant grant = Reserve(field, request, needLease);
        if (!needLease)
            return grant;
        UnitSerialLease lease;
        std::string message;
        switch (leases_->TakeLease(field, lease, message)) {
        case UnitSerialLeaseSource::Answer::Granted: break;
        case UnitSerialLeaseSource::Answer::RangeUsedUp:
            return {UnitSerialGrant::Outcome::RangeUsedUp, 0, "Unit serials used up: " + RangeText(field)};
        case UnitSerialLeaseSource::Answer::Unavailable:
            return {UnitSerialGrant::Outcome::NoLease, 0, "No unit serials left in this station's lease: " + message};
        }
        Transaction transaction(db_);
        if (!transaction)
            return Failure(db_, "cannot keep the unit serial lease");
        Statement held(db_, "SELECT 1 FROM unit_serial_leases WHERE first <= ? AND last >= ?");
        held.Bind(1, lease.First);
        held.Bind(2, lease.Last);
        if (First(held)) {
            // Held already: by another connection that kept it since this
            // one looked (its numbers are shared, the next round takes from
            // them), or, held when looked at again, with every number taken.
            if (heldBefore)
                return {UnitSerialGrant::Outcome::RangeUsedUp, 0,
                        "Unit serials used up: every number of " + RangeText(field) +
                            " is written into a board or held by another slot"};
            heldBefore = true;
            continue;
        }
        Statement insert(db_, std::string("INSERT INTO unit_serial_leases (first, last, time_utc) VALUES (?, ?, ") +
                                  Now + ")");
        insert.Bind(1, lease.First);
        insert.Bind(2, lease.Last);
        if (!Run(insert) || !transaction.Commit())
            return Failure(db_, "cannot keep the unit serial lease");
    }
    return {UnitSerialGrant::Outcome::NoLease, 0, "No unit serials left in this station's lease"};
}

UnitSerialGrant UnitSerialBook::Reserve(const UnitSerialField& field, const UnitSerialRequest& request,
                                        bool& needLease)
{
    Transaction transaction(db_);
    if (!transaction)
        return Failure(db_, "cannot take a unit serial");
    Statement release(db_, "DELETE FROM unit_serials WHERE holder = ? AND state = 'reserved'");
    release.Bind(1, request.Holder);
    if (!Run(release))
        return Failure(db_, "cannot take a unit serial");

    // A board written before keeps its number.
    std::optional<std::int64_t> kept;
    if (!request.UsbSerial.empty()) {
        Statement query(db_, "SELECT number FROM unit_serials WHERE usb_serial = ? AND state = 'written' "
                             "AND number BETWEEN ? AND ? ORDER BY time_utc DESC LIMIT 1");
        query.Bind(1, request.UsbSerial);
        query.Bind(2, field.First);
        query.Bind(3, field.Last);
        kept = First(query);
    } else if (request.InFlash && *request.InFlash >= field.First && *request.InFlash <= field.Last) {
        Statement query(db_, "SELECT number FROM unit_serials WHERE number = ? AND state = 'written' "
                             "AND usb_serial = ''");
        query.Bind(1, *request.InFlash);
        kept = First(query);
    }
    if (kept) {
        Statement claim(db_, "UPDATE unit_serials SET holder = ?, job = ? WHERE number = ?");
        claim.Bind(1, request.Holder);
        claim.Bind(2, request.Job);
        claim.Bind(3, *kept);
        if (!Run(claim) || !transaction.Commit())
            return Failure(db_, "cannot take a unit serial");
        return {UnitSerialGrant::Outcome::Kept, *kept, ""};
    }

    // The lowest number of a held lease (within the range) that is neither
    // written nor reserved: the first of the stretch, or the end of the run
    // of taken numbers that starts there, plus one.
    Statement leases(db_, "SELECT max(first, ?1), min(last, ?2) FROM unit_serial_leases "
                          "WHERE last >= ?1 AND first <= ?2 ORDER BY first");
    leases.Bind(1, field.First);
    leases.Bind(2, field.Last);
    std::optional<std::int64_t> number;
    while (!number && leases && sqlite3_step(leases.get()) == SQLITE_ROW) {
        Statement free(db_, "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM unit_serials WHERE number = ?1) THEN ?1 "
                            "ELSE (SELECT min(u.number + 1) FROM unit_serials u WHERE u.number >= ?1 AND "
                            "u.number < ?2 AND NOT EXISTS (SELECT 1 FROM unit_serials v WHERE v.number = u.number + 1)) "
                            "END");
        free.Bind(1, leases.Number(0));
        free.Bind(2, leases.Number(1));
        number = First(free);
    }
    if (!number) {
        needLease = true;
        transaction.Commit();  // keeps the release of this holder's reservation
        return {};
    }
    Statement insert(db_, std::string("INSERT INTO unit_serials (number, state, holder, job, usb_serial, time_utc) "
                                      "VALUES (?, 'reserved', ?, ?, ?, ") + Now + ")");
    insert.Bind(1, *number);
    insert.Bind(2, request.Holder);
    insert.Bind(3, request.Job);
    insert.Bind(4, request.UsbSerial);
    if (!Run(insert) || !transaction.Commit())
        return Failure(db_, "cannot take a unit serial");
    return {UnitSerialGrant::Outcome::Fresh, *number, ""};
}

bool UnitSerialBook::MarkWritten(std::int64_t number, const std::string& holder, std::string& message)
{
    Statement mark(db_, std::string("UPDATE unit_serials SET state = 'written', time_utc = ") + Now +
                            " WHERE number = ? AND holder = ?");
    mark.Bind(1, number);
    mark.Bind(2, holder);
    if (!Run(mark)) {
        message = SqliteMessage(db_, "cannot note unit serial " + std::to_string(number) + " as written");
        return false;
    }
    if (sqlite3_changes(db_) != 1) {
        message = "unit serial " + std::to_string(number) + " is not held by " + holder;
        return false;
    }
    return true;
}

bool UnitSerialBook::Release(std::int64_t number, const std::string& holder, std::string& message)
{
    Statement release(db_, "DELETE FROM unit_serials WHERE number = ? AND holder = ? AND state = 'reserved'");
    release.Bind(1, number);
    release.Bind(2, holder);
    if (!Run(release)) {
        message = SqliteMessage(db_, "cannot release unit serial " + std::to_string(number));
        return false;
    }
    return true;
}
