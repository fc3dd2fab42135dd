/*
 * Brings the database to the table layout this program works with and tells which layout it has.
 * migrate takes the steps of kMigrations in order, has forDialect turn each into SQL for the
 * engine in use, runs it and notes its number in schema_version, all inside one write callback.
 * versionIn reads that number back, for migrate to choose the steps still due and for
 * schemaVersion to report. A change of the tables is a new entry at the end of the array, since a
 * database that has passed a number skips that entry from then on.
 */
#include "web/src/Schema.h"

#include <string>
#include <string_view>

namespace parla::web {

namespace {

// Written for SQLite; for PostgreSQL "INTEGER" becomes BIGINT and the {...}
// words their own: {ID} a generated key, {BLOB} bytes, {NOW} seconds since 1970.
struct Migration {
    // migrate compares this with the stored number, so it must rise from entry to entry.
    int version;
    const char* sql;
};

// Step 1 says IF NOT EXISTS because it also runs on a file that has these tables but no stored
// number; the later steps run once per database and create plainly. Names ending in _ms hold
// milliseconds, at_unix holds seconds as {NOW} gives them. The composite primary keys keep one row
// per combination, such as one room_members row for a room and a GID. Step 4 adds a NOT NULL
// column to a table that may have rows, so it needs the DEFAULT.
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE IF NOT EXISTS users (
    gid INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    nick_gid INTEGER NOT NULL,
    nickname TEXT NOT NULL,
    vip INTEGER NOT NULL DEFAULT 0,
    icon INTEGER NOT NULL DEFAULT 0,
    badge INTEGER NOT NULL DEFAULT 0,
    title INTEGER NOT NULL DEFAULT 0,
    password_hash TEXT NOT NULL,
    balance INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions (
    token_digest TEXT PRIMARY KEY,
    gid INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS rooms (
    room_id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    server_id INTEGER NOT NULL DEFAULT 1,
    server_ip TEXT NOT NULL,
    server_port INTEGER NOT NULL,
    v1 INTEGER NOT NULL, v2 INTEGER NOT NULL, v3 INTEGER NOT NULL,
    bit_rate INTEGER NOT NULL DEFAULT 0,
    welcome TEXT NOT NULL DEFAULT '',
    banner_url TEXT NOT NULL DEFAULT '',
    small_banner_url TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS room_members (
    room_id INTEGER NOT NULL,
    gid INTEGER NOT NULL,
    level INTEGER NOT NULL DEFAULT 0,
    role INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (room_id, gid));
CREATE TABLE IF NOT EXISTS room_blacklist_users (
    room_id INTEGER NOT NULL,
    gid INTEGER NOT NULL,
    by_gid INTEGER NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT {NOW},
    PRIMARY KEY (room_id, gid));
CREATE TABLE IF NOT EXISTS room_blacklist_addrs (
    room_id INTEGER NOT NULL,
    addr TEXT NOT NULL,
    by_gid INTEGER NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT {NOW},
    PRIMARY KEY (room_id, addr));
CREATE TABLE IF NOT EXISTS room_checks (
    gid INTEGER NOT NULL,
    room_id INTEGER NOT NULL,
    addr TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT {NOW},
    PRIMARY KEY (gid, room_id, addr));
CREATE TABLE IF NOT EXISTS gifts (
    gift_id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    price INTEGER NOT NULL,
    level INTEGER NOT NULL DEFAULT 0,
    kind TEXT NOT NULL,
    image INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS gift_log (
    id {ID},
    gid INTEGER NOT NULL, to_gid INTEGER NOT NULL, room_id INTEGER NOT NULL,
    gift_id INTEGER NOT NULL, count INTEGER NOT NULL, total INTEGER NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT {NOW});
CREATE TABLE IF NOT EXISTS consume_requests (
    gid INTEGER NOT NULL,
    req_id TEXT NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT {NOW},
    PRIMARY KEY (gid, req_id));
CREATE INDEX IF NOT EXISTS gift_log_to ON gift_log (to_gid);
CREATE TABLE IF NOT EXISTS horns (
    id {ID},
    gid INTEGER NOT NULL,
    room_id INTEGER NOT NULL,
    message {BLOB} NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT {NOW});
CREATE TABLE IF NOT EXISTS actions (
    id {ID},
    type INTEGER NOT NULL, gid INTEGER NOT NULL, to_gid INTEGER NOT NULL,
    room_id INTEGER NOT NULL, effective INTEGER NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT {NOW});
CREATE TABLE IF NOT EXISTS favourites (
    gid INTEGER NOT NULL, room_id INTEGER NOT NULL, PRIMARY KEY (gid, room_id));
CREATE TABLE IF NOT EXISTS friends (
    gid INTEGER NOT NULL, friend_gid INTEGER NOT NULL, PRIMARY KEY (gid, friend_gid));
)sql"},
    // What every back end must see of the others: who is kept out of a room after a
    // kick, the room checks' tickets taken back and used up, login attempts, the room
    // data that consumes entitle to, and the room servers' member counts.
    {2, R"sql(
CREATE TABLE kept_out (
    gid INTEGER NOT NULL,
    room_id INTEGER NOT NULL,
    until_ms INTEGER NOT NULL,
    PRIMARY KEY (gid, room_id));
CREATE TABLE ticket_withdrawals (
    gid INTEGER NOT NULL,
    room_id INTEGER NOT NULL,
    at_ms INTEGER NOT NULL,
    PRIMARY KEY (gid, room_id));
CREATE TABLE used_tickets (
    digest TEXT PRIMARY KEY,
    expires_ms INTEGER NOT NULL);
CREATE INDEX used_tickets_expiry ON used_tickets (expires_ms);
CREATE TABLE login_attempts (
    key_digest TEXT PRIMARY KEY,
    window_ms INTEGER NOT NULL,
    count INTEGER NOT NULL);
CREATE TABLE consume_grants (
    id {ID},
    gid INTEGER NOT NULL,
    kind TEXT NOT NULL,
    room_id INTEGER NOT NULL,
    to_gid INTEGER NOT NULL,
    body {BLOB} NOT NULL,
    at_ms INTEGER NOT NULL);
CREATE INDEX consume_grants_buyer ON consume_grants (gid, kind);
CREATE TABLE room_counts (
    room_id INTEGER PRIMARY KEY,
    members INTEGER NOT NULL,
    mic1_gid INTEGER NOT NULL DEFAULT 0,
    at_ms INTEGER NOT NULL);
CREATE INDEX sessions_expiry ON sessions (expires_ms);
CREATE INDEX room_checks_at ON room_checks (at_ms);
)sql"},
    // Several room servers: who registered (and when it was last heard of), which server
    // serves each room, and each server's member counts.
    {3, R"sql(
CREATE TABLE room_servers (
    server_id {ID},
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    internal_host TEXT NOT NULL,
    internal_port INTEGER NOT NULL,
    capacity INTEGER NOT NULL,
    members INTEGER NOT NULL,
    seen_ms INTEGER NOT NULL,
    UNIQUE (host, port));
CREATE TABLE room_assignments (
    room_id INTEGER PRIMARY KEY,
    server_id INTEGER NOT NULL,
    assigned_ms INTEGER NOT NULL);
CREATE INDEX room_assignments_server ON room_assignments (server_id);
CREATE TABLE room_server_counts (
    server_id INTEGER NOT NULL,
    room_id INTEGER NOT NULL,
    members INTEGER NOT NULL,
    mic1 INTEGER NOT NULL,
    PRIMARY KEY (server_id, room_id));
)sql"},
    // A registered room server's own key (its digest), which names it in verifications and
    // reports: the shared secret alone does not say which server asks.
    {4, R"sql(
ALTER TABLE room_servers ADD COLUMN key_digest TEXT NOT NULL DEFAULT '';
)sql"},
};

// Goes on behind the text just put in, so a replacement that contained the searched word would not
// be replaced again without end. from must not be empty.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// Works on plain text, not on parsed SQL: a word changes wherever it occurs, even within a name or
// a literal, so migrations must not use these words for anything else.
std::string forDialect(const char* sql, db::Dialect dialect) {
    std::string s(sql);
    if (dialect == db::Dialect::kPostgres) {
        // PostgreSQL's INTEGER has 32 bits, too few for times in milliseconds; SQLite's holds 64.
        replaceAll(s, "INTEGER", "BIGINT");
        replaceAll(s, "{ID}", "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
        replaceAll(s, "{BLOB}", "BYTEA");
        replaceAll(s, "{NOW}", "(CAST(EXTRACT(EPOCH FROM now()) AS BIGINT))");
    } else {
        // SQLite takes AUTOINCREMENT only on a column declared as INTEGER PRIMARY KEY.
        replaceAll(s, "{ID}", "INTEGER PRIMARY KEY AUTOINCREMENT");
        replaceAll(s, "{BLOB}", "BLOB");
        replaceAll(s, "{NOW}", "(strftime('%s', 'now'))");
    }
    return s;
}

// Any number: only back ends of this service take it, for the length of a migration.
constexpr std::int64_t kMigrationLock = 0x5041524C41;

// MAX gives one row even for an empty table, with NULL in it. migrate relies on that reading as 0
// when it has just created the table.
int versionIn(db::Session& s) {
    db::Rows rows = s.query("SELECT MAX(version) FROM schema_version");
    return rows.empty() ? 0 : rows.front().int32(0);
}

}  // namespace

// Reads the last entry, here 4, and so relies on the array being in rising order.
int latestSchemaVersion() {
    return kMigrations[std::size(kMigrations) - 1].version;
}

void migrate(db::Database& database) {
    const db::Dialect dialect = database.dialect();
    database.write([&](db::Session& s) {
        // The lock comes before the version is read: a back end that waited here then sees the
        // number the first one stored and finds nothing left to do. PostgreSQL releases it when
        // the transaction ends.
        if (dialect == db::Dialect::kPostgres) {
            // The lock function returns void; the outer SELECT makes a plain 1 of its row.
            s.query("SELECT 1 FROM (SELECT pg_advisory_xact_lock(?)) AS l",
                    {static_cast<std::int64_t>(kMigrationLock)});
        }
        s.script(forDialect("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
                            dialect));
        const int current = versionIn(s);
        // Thrown before a migration runs, so tables of a newer layout stay as they are.
        if (current > latestSchemaVersion()) {
            throw db::Error("the database has schema version " + std::to_string(current) +
                            ", newer than this program's " + std::to_string(latestSchemaVersion()));
        }
        for (const Migration& m : kMigrations) {
            // At version 2, steps 1 and 2 are passed over, then 3 and 4 run.
            if (m.version <= current) {
                continue;
            }
            s.script(forDialect(m.sql, dialect));
            // Emptying the table first leaves one row, the number of the step just done.
            s.exec("DELETE FROM schema_version");
            s.exec("INSERT INTO schema_version (version) VALUES (?)", {m.version});
        }
    });
}

// Asks the engine's catalogue for the table first, because a SELECT from a missing table is an
// error; unlike migrate it creates nothing.
int schemaVersion(db::Database& database) {
    int version = 0;
    database.read([&](db::Session& s) {
        // current_schema() keeps a table of the same name in another schema from counting.
        db::Rows t = database.dialect() == db::Dialect::kPostgres
                         ? s.query(
                               "SELECT 1 FROM information_schema.tables WHERE table_name = ? "
                               "AND table_schema = current_schema()",
                               {"schema_version"})
                         : s.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                   {"schema_version"});
        if (!t.empty()) {
            version = versionIn(s);
        }
    });
    return version;
}

}  // namespace parla::web
