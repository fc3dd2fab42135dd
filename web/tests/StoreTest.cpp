// The store's schema: files of the first version keep their rows when they are
// brought up to date, and a database newer than the program is refused.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>

#include "testsupport/TempDir.h"
#include "web/src/Database.h"
#include "web/src/Schema.h"
#include "web/src/Store.h"

namespace parla::web::test {

namespace {

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("parla-webd-store") {}
};

// A file as the first version made it: tables created on the spot, no schema_version.
void writeFirstVersionFile(const std::string& path) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(R"sql(
CREATE TABLE users (gid INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, nick_gid INTEGER NOT NULL,
    nickname TEXT NOT NULL, vip INTEGER NOT NULL DEFAULT 0, icon INTEGER NOT NULL DEFAULT 0,
    badge INTEGER NOT NULL DEFAULT 0, title INTEGER NOT NULL DEFAULT 0,
    password_hash TEXT NOT NULL, balance INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sessions (token_digest TEXT PRIMARY KEY, gid INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL);
CREATE TABLE horns (id INTEGER PRIMARY KEY AUTOINCREMENT, gid INTEGER NOT NULL,
    room_id INTEGER NOT NULL, message BLOB NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));
CREATE TABLE gift_log (id INTEGER PRIMARY KEY AUTOINCREMENT, gid INTEGER NOT NULL,
    to_gid INTEGER NOT NULL, room_id INTEGER NOT NULL, gift_id INTEGER NOT NULL,
    count INTEGER NOT NULL, total INTEGER NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));
INSERT INTO users (gid, name, nick_gid, nickname, password_hash, balance)
    VALUES (42, 'old', 42, 'Old Timer', 'h', 777);
INSERT INTO horns (gid, room_id, message) VALUES (42, 0, X'B3A4C0AE00FF');
INSERT INTO gift_log (gid, to_gid, room_id, gift_id, count, total) VALUES (1, 42, 1, 1, 3, 30);
)sql");
}

TEST(StoreSchema, AFirstVersionFileIsMigratedWithItsRows) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/old.sqlite";
    writeFirstVersionFile(path);
    {
        web::Store store("sqlite:" + path);
        EXPECT_EQ(web::schemaVersion(store.database()), web::latestSchemaVersion());
        auto user = store.userByGid(42);
        ASSERT_TRUE(user);
        EXPECT_EQ(user->nickname, "Old Timer");
        EXPECT_EQ(user->balance, 777);
        auto horns = store.latestHorns(5);
        ASSERT_EQ(horns.size(), 1u);
        EXPECT_EQ(horns[0].message, std::string("\xB3\xA4\xC0\xAE\x00\xFF", 6));
        EXPECT_EQ(store.giftsReceived(42), 3);
        // The tables the old file lacked are there and work.
        EXPECT_EQ(store.buyHorn(42, 0, "hi", 7), web::Purchase::kDone);
        EXPECT_EQ(store.userByGid(42)->balance, 770);
    }
    // Opened again: nothing applied twice, nothing lost.
    web::Store again(path);
    EXPECT_EQ(web::schemaVersion(again.database()), web::latestSchemaVersion());
    EXPECT_EQ(again.latestHorns(5).size(), 2u);
}

TEST(StoreSchema, ADatabaseNewerThanTheProgramIsRefused) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/new.sqlite";
    { web::Store store(path); }
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("UPDATE schema_version SET version = version + 1");
    }
    EXPECT_THROW(web::Store{path}, web::db::Error);
    // Refused without touching it.
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT version FROM schema_version").getInt(),
              web::latestSchemaVersion() + 1);
}

TEST(StoreSchema, AnSqliteFileServesOneBackEndAtATime) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/one.sqlite";
    {
        web::Store first(path);
        EXPECT_THROW(web::Store{path}, web::db::Error);
    }
    EXPECT_NO_THROW(web::Store{path});
}

TEST(StoreSchema, LocationsNameTheEngineAndLogsNoPassword) {
    struct Case {
        const char* location;
        const char* logged;
    };
    const Case cases[] = {
        {"/var/lib/parla/webd.sqlite", "/var/lib/parla/webd.sqlite"},
        {"sqlite:/tmp/x.sqlite", "sqlite:/tmp/x.sqlite"},
        {"postgresql://parla:s3cret@127.0.0.1:5432/parla",
         "postgresql://parla:***@127.0.0.1:5432/parla"},
        {"postgres://parla@db/parla?password=s3cret", "postgres://parla@db/parla?..."},
        {"postgresql://127.0.0.1/parla", "postgresql://127.0.0.1/parla"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(web::db::describeLocation(c.location), c.logged) << c.location;
    }
    EXPECT_EQ(web::db::Database::placeholders("a = ? AND b = ?", web::db::Dialect::kPostgres),
              "a = $1 AND b = $2");
}

}  // namespace

}  // namespace parla::web::test
