#include "line/LineDatabase.h"
#include "line/LineLink.h"

namespace {

class PgLineLink : public LineLink {
public:
    PgLineLink(std::string conninfo, std::string host) : conninfo_(std::move(conninfo)), host_(std::move(host)) {}

    bool Open(std::string& notice, std::string& message) override
    {
        notice.clear();
        db_ = LineDatabase::Connect(conninfo_, message);
        if (db_ == nullptr)
            return false;
        if (!db_->EnsureSchema(notice, message)) {
            db_.reset();
            return false;
        }
        return true;
    }
    bool IsOpen() const override { return db_ != nullptr && db_->Healthy(); }
    void Close() override { db_.reset(); }
    bool Send(const AttemptRecord& record, std::string& message) override
    {
        if (db_ == nullptr) {
            message = "not connected to the line database";
            return false;
        }
        return db_->Insert(record, host_, message);
    }

private:
    const std::string conninfo_;
    const std::string host_;
    std::unique_ptr<LineDatabase> db_;
};

}  // namespace

std::unique_ptr<LineLink> MakePgLineLink(const std::string& conninfo, const std::string& host)
{
    return std::make_unique<PgLineLink>(conninfo, host);
}
