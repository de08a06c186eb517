#include "station/UnitSerialBook.h"

#include "core/Uuid.h"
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
CREATE TABLE IF NOT EXISTS unit_serial_book (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    id TEXT NOT NULL
);
)";

// Leases from a line database: its id of the lease (NULL for the local
// whole-range lease), and ended = 1 once none of its numbers may be handed
// out any more (all written, or found stale).
constexpr const char* LineLeaseColumns = R"(
ALTER TABLE unit_serial_leases ADD COLUMN line_lease INTEGER;
ALTER TABLE unit_serial_leases ADD COLUMN ended INTEGER NOT NULL DEFAULT 0;
)";

// How long a slot's take waits for a line database's lease (when it answered
// the last time) before the slot waits for it.
constexpr std::uint32_t LeaseWaitMs = 300;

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

UnitSerialLeaseSource::Answer LocalUnitSerialLeases::TakeLease(const UnitSerialField& field, const std::string&,
                                                               std::uint32_t, UnitSerialLease& lease, std::string&)
{
    lease = {field.First, field.Last, 0};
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
        !book->Prepare()) {
        message = SqliteMessage(book->db_, "cannot prepare the unit serials in " + path);
        return nullptr;
    }
    return book;
}

// The tables, the columns a database from before line leases lacks, and the book's id.
bool UnitSerialBook::Prepare()
{
    Transaction transaction(db_);
    if (!transaction || sqlite3_exec(db_, Schema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    Statement columns(db_, "SELECT 1 FROM pragma_table_info('unit_serial_leases') WHERE name = 'line_lease'");
    if (!columns)
        return false;
    if (!First(columns) && sqlite3_exec(db_, LineLeaseColumns, nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    Statement make(db_, "INSERT OR IGNORE INTO unit_serial_book (singleton, id) VALUES (1, ?)");
    make.Bind(1, NewUuid());
    if (!Run(make))
        return false;
    Statement read(db_, "SELECT id FROM unit_serial_book");
    if (!read || sqlite3_step(read.get()) != SQLITE_ROW)
        return false;
    id_ = read.Text(0);
    return transaction.Commit();
}

const char* UnitSerialBook::Usable() const
{
    return leases_->FromLine() ? "line_lease IS NOT NULL AND ended = 0" : "line_lease IS NULL";
}

UnitSerialGrant UnitSerialBook::Take(const UnitSerialField& field, const UnitSerialRequest& request)
{
    const bool line = leases_->FromLine();
    if (line)
        CheckHeldLeases(field);
    // A granted lease that adds no number to those held means the range is
    // used up; a few rounds cover leases that other processes use up meanwhile.
    bool heldBefore = false;
    for (int round = 0; round < 8; ++round) {
        bool needLease = false;
        std::int64_t left = 0;
        UnitSerialGrant grant = Reserve(field, request, needLease, left);
        if (!needLease) {
            // The next lease is asked for ahead, so that no slot waits for it.
            if (line && grant.Result == UnitSerialGrant::Outcome::Fresh && left <= field.Lease / 2) {
                UnitSerialLease next;
                std::string ignored;
                if (leases_->TakeLease(field, id_, 0, next, ignored) == UnitSerialLeaseSource::Answer::Granted)
                    KeepLease(next);
            }
            return grant;
        }
        UnitSerialLease lease;
        std::string message;
        switch (leases_->TakeLease(field, id_, LeaseWaitMs, lease, message)) {
        case UnitSerialLeaseSource::Answer::Granted: break;
        case UnitSerialLeaseSource::Answer::RangeUsedUp:
            return {UnitSerialGrant::Outcome::RangeUsedUp, 0, "Unit serials used up: " + RangeText(field)};
        case UnitSerialLeaseSource::Answer::Unavailable:
            return {UnitSerialGrant::Outcome::NoLease, 0, "No unit serials left in this station's lease: " + message};
        }
        switch (KeepLease(lease)) {
        case Kept::Stored: break;
        case Kept::Failed: return Failure(db_, "cannot keep the unit serial lease");
        case Kept::Held:
            // Held already: by another connection that kept it since this
            // one looked (its numbers are shared, the next round takes from
            // them), or, held when looked at again, with every number taken.
            if (heldBefore)
                return {UnitSerialGrant::Outcome::RangeUsedUp, 0,
                        "Unit serials used up: every number of " + RangeText(field) +
                            " is written into a board or held by another slot"};
            heldBefore = true;
            break;
        }
    }
    return {UnitSerialGrant::Outcome::NoLease, 0, "No unit serials left in this station's lease"};
}

UnitSerialBook::Kept UnitSerialBook::KeepLease(const UnitSerialLease& lease)
{
    Transaction transaction(db_);
    if (!transaction)
        return Kept::Failed;
    Statement held(db_, lease.LineId != 0 ? "SELECT 1 FROM unit_serial_leases WHERE line_lease = ?3"
                                          : "SELECT 1 FROM unit_serial_leases WHERE line_lease IS NULL AND "
                                            "first <= ?1 AND last >= ?2");
    held.Bind(1, lease.First);
    held.Bind(2, lease.Last);
    held.Bind(3, lease.LineId);
    if (First(held))
        return Kept::Held;
    Statement insert(db_, std::string("INSERT INTO unit_serial_leases (first, last, line_lease, time_utc) "
                                      "VALUES (?, ?, ?, ") + Now + ")");
    insert.Bind(1, lease.First);
    insert.Bind(2, lease.Last);
    if (lease.LineId != 0)
        insert.Bind(3, lease.LineId);
    if (!Run(insert) || !transaction.Commit())
        return Kept::Failed;
    if (lease.LineId != 0)
        taken_.insert(lease.LineId);
    return Kept::Stored;
}

// Once per range and process, before a line lease kept from before is used:
// whether the line database still knows it as this book's. While it does not
// answer the station goes on with its leases.
void UnitSerialBook::CheckHeldLeases(const UnitSerialField& field)
{
    const std::pair range{field.First, field.Last};
    if (checked_.count(range) != 0)
        return;
    HeldUnitSerialLeases held;
    Statement newest(db_, "SELECT max(line_lease) FROM unit_serial_leases WHERE line_lease IS NOT NULL AND "
                          "last >= ? AND first <= ?");
    newest.Bind(1, field.First);
    newest.Bind(2, field.Last);
    held.NewestId = First(newest).value_or(0);
    Statement leases(db_, "SELECT l.line_lease, l.first, l.last, (SELECT max(number) FROM unit_serials u WHERE "
                          "u.number BETWEEN l.first AND l.last AND u.state = 'written') FROM unit_serial_leases l "
                          "WHERE l.line_lease IS NOT NULL AND l.ended = 0 AND l.last >= ? AND l.first <= ?");
    leases.Bind(1, field.First);
    leases.Bind(2, field.Last);
    while (leases && sqlite3_step(leases.get()) == SQLITE_ROW) {
        const std::int64_t id = leases.Number(0);
        if (taken_.count(id) != 0)
            continue;
        const UnitSerialLease lease{leases.Number(1), leases.Number(2), id};
        held.Leases.push_back({lease, leases.IsNull(3) ? lease.First - 1 : leases.Number(3)});
    }
    if (held.Leases.empty()) {
        checked_.insert(range);
        return;
    }
    switch (leases_->CheckHeld(field, id_, held, LeaseWaitMs)) {
    case UnitSerialLeaseSource::Standing::Unknown: return;
    case UnitSerialLeaseSource::Standing::Good: break;
    case UnitSerialLeaseSource::Standing::Stale:
        for (const HeldUnitSerialLeases::Held& stale : held.Leases) {
            Statement end(db_, "UPDATE unit_serial_leases SET ended = 1 WHERE line_lease = ?");
            end.Bind(1, stale.Lease.LineId);
            if (!Run(end))
                return;  // checked again at the next take
        }
        break;
    }
    checked_.insert(range);
}

UnitSerialGrant UnitSerialBook::Reserve(const UnitSerialField& field, const UnitSerialRequest& request,
                                        bool& needLease, std::int64_t& left)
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
    Statement leases(db_, std::string("SELECT max(first, ?1), min(last, ?2), id FROM unit_serial_leases "
                                      "WHERE last >= ?1 AND first <= ?2 AND ") + Usable() + " ORDER BY first");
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
        if (!number && leases_->FromLine() && !EndIfWritten(leases.Number(2), leases.Number(0), leases.Number(1)))
            return Failure(db_, "cannot take a unit serial");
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
    if (!Run(insert))
        return Failure(db_, "cannot take a unit serial");
    if (leases_->FromLine()) {
        Statement count(db_, std::string("SELECT coalesce(sum(min(last, ?2) - max(first, ?1) + 1 - (SELECT count(*) "
                                         "FROM unit_serials u WHERE u.number BETWEEN max(l.first, ?1) AND "
                                         "min(l.last, ?2))), 0) FROM unit_serial_leases l WHERE last >= ?1 AND "
                                         "first <= ?2 AND ") + Usable());
        count.Bind(1, field.First);
        count.Bind(2, field.Last);
        left = First(count).value_or(0);
    }
    if (!transaction.Commit())
        return Failure(db_, "cannot take a unit serial");
    return {UnitSerialGrant::Outcome::Fresh, *number, ""};
}

// A line lease whose numbers are all written is ended: the takes that follow
// no longer look at it.
bool UnitSerialBook::EndIfWritten(std::int64_t lease, std::int64_t first, std::int64_t last)
{
    Statement end(db_, "UPDATE unit_serial_leases SET ended = 1 WHERE id = ?1 AND (SELECT count(*) FROM unit_serials "
                       "WHERE number BETWEEN ?2 AND ?3 AND state = 'written') = ?3 - ?2 + 1");
    end.Bind(1, lease);
    end.Bind(2, first);
    end.Bind(3, last);
    return Run(end);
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
