/*
 * Implements LineLink over a LineDatabase: Open connects and prepares the schema, Send inserts one
 * record under this host's name, and Close drops the connection. A null db_ means not connected,
 * which is also the state after a failed Open.
 */
#include "line/LineDatabase.h"
#include "line/LineLink.h"

namespace {

class PgLineLink : public LineLink {
public:
    PgLineLink(std::string conninfo, std::string host, std::uint32_t queryLimitMs)
        : conninfo_(std::move(conninfo)), host_(std::move(host)), queryLimitMs_(queryLimitMs)
    {
    }

    bool Open(std::string& notice, std::string& message) override
    {
        notice.clear();
        // giveUp_ is handed over here, so GiveUpWhen has to be called before Open to have an
        // effect on it.
        db_ = LineDatabase::Connect(conninfo_, message, 5, giveUp_);
        if (db_ == nullptr)
            return false;
        db_->LimitQueries(queryLimitMs_);
        if (!db_->EnsureSchema(notice, message)) {
            // A connection without its schema is not kept, so IsOpen stays false and the next pass
            // tries both again.
            db_.reset();
            return false;
        }
        return true;
    }
    bool IsOpen() const override { return db_ != nullptr && db_->Healthy(); }
    void Close() override { db_.reset(); }
    LineSend Send(const AttemptRecord& record, std::string& message) override
    {
        if (db_ == nullptr) {
            message = "not connected to the line database";
            return LineSend::Failed;
        }
        // Starts false, so a failure that Insert does not flag counts as Failed: the sender keeps
        // the row waiting and backs off instead of marking it refused.
        bool refused = false;
        if (db_->Insert(record, host_, message, &refused))
            return LineSend::Stored;
        return refused ? LineSend::Refused : LineSend::Failed;
    }
    void GiveUpWhen(std::function<bool()> giveUp) override { giveUp_ = std::move(giveUp); }

private:
    const std::string conninfo_;
    const std::string host_;
    const std::uint32_t queryLimitMs_;
    std::function<bool()> giveUp_;
    std::unique_ptr<LineDatabase> db_;
};

}  // namespace

std::unique_ptr<LineLink> MakePgLineLink(const std::string& conninfo, const std::string& host,
                                         std::uint32_t queryLimitMs)
{
    return std::make_unique<PgLineLink>(conninfo, host, queryLimitMs);
}
