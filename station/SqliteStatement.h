#pragma once
// Small helpers over SQLite's C interface shared by the station's tables.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

// A statement, finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr); }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_; }

    void Bind(int index, const std::string& text)
    {
        sqlite3_bind_text(statement_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int index, std::int64_t number) { sqlite3_bind_int64(statement_, index, number); }
    std::string Text(int column) const
    {
        const auto* text = sqlite3_column_text(statement_, column);
        return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
    }
    std::int64_t Number(int column) const { return sqlite3_column_int64(statement_, column); }
    bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

inline std::string SqliteMessage(sqlite3* db, const std::string& what)
{
    return what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Runs SQL, waiting out a lock that another process holds longer than the
// busy time-out allows (switching the journal mode does not wait by itself).
inline int ExecWaiting(sqlite3* db, const char* sql)
{
    int status = SQLITE_BUSY;
    for (int tries = 0; tries < 100; ++tries) {
        status = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (status != SQLITE_BUSY && status != SQLITE_LOCKED)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status;
}
