// The line database's connection string: a password in it is refused, and
// never shows in a message.
#include "line/ConnInfo.h"
#include "line/LineDatabase.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnInfo, APasswordIsRefusedWithWhereItBelongs)
{
    const char* withPassword[] = {
        "host=db.line dbname=line user=flash password=S3cret-pw",
        "host=db.line password = 'S3cret-pw' dbname=line",
        "postgresql://flash:S3cret-pw@db.line/line",
        "postgres://flash:S3cret-pw@db.line:5433/line?sslmode=verify-full",
        "postgresql://flash@db.line/line?password=S3cret-pw",
    };
    for (const char* conninfo : withPassword) {
        std::string message;
        EXPECT_FALSE(CheckConnInfo(conninfo, message)) << conninfo;
        EXPECT_NE(message.find("must not carry a password"), std::string::npos) << message;
        for (const char* place : {"password file", "PGPASSWORD", "PGSERVICE"})
            EXPECT_NE(message.find(place), std::string::npos) << message;
        EXPECT_EQ(message.find("S3cret"), std::string::npos) << message;
        const auto db = LineDatabase::Connect(conninfo, message, 1);
        EXPECT_EQ(db, nullptr) << "refused before any connection is tried: " << conninfo;
        EXPECT_EQ(message.find("S3cret"), std::string::npos) << message;
    }
}

TEST(ConnInfo, WhatLibpqReadsWithoutAPasswordIsTaken)
{
    const char* fine[] = {
        "host=db.line dbname=line user=flash",
        "postgresql://flash@db.line/line?sslmode=verify-full&sslrootcert=/etc/line/root.crt",
        "service=line",
        "host=/tmp port=5432 passfile=/home/flash/.pgpass",
        "dbname=line",
    };
    for (const char* conninfo : fine) {
        std::string message;
        EXPECT_TRUE(CheckConnInfo(conninfo, message)) << conninfo << ": " << message;
    }
}

// libpq's own texts can quote the connection string it could not read.
TEST(ConnInfo, AnUnreadableOneIsRefusedWithoutItsPassword)
{
    const char* broken[] = {
        "postgresql://flash:S3cret-pw@[::1/line",
        "host=db.line password=S3cret-pw nosuchoption=1",
        "host=db.line password='S3cret-pw",
        "postgresql://flash:S3cret-pw@db.line:port/line",
        "",
        "   ",
    };
    for (const char* conninfo : broken) {
        std::string message;
        EXPECT_FALSE(CheckConnInfo(conninfo, message)) << conninfo;
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find("S3cret"), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

TEST(ConnInfo, ScrubTakesOutTheStringAndAnyPassword)
{
    const std::string uri = "postgresql://flash:S3cret-pw@db.line/line";
    EXPECT_EQ(ScrubConnInfo("bad URI: \"" + uri + "\"", uri), "bad URI: \"(the connection string)\"");
    EXPECT_EQ(ScrubConnInfo("user flash:S3cret-pw refused", uri), "user flash:*** refused");
    EXPECT_EQ(ScrubConnInfo("for 'x y' here", "host=a password='x y'"), "for '***' here");
    EXPECT_EQ(ScrubConnInfo("nothing secret", "host=a"), "nothing secret");
}

}  // namespace
