/*
 * Keeps the site's users, rooms, gifts, sessions, tickets, blacklists and purchases as SQL tables
 * behind a Database. A call runs one statement through execute or exists, or a lambda inside read
 * or write, and rows become structs by column position, so each column list and its reader must
 * agree. Helpers that take a Session run inside the caller's transaction, which lets a charge, its
 * log row and its grants stand or fall together. Calls also build on each other's rows: roomCheck
 * records the address that blacklist later bars, purchases leave grants that takeGrant uses up,
 * and purgeExpired drops what the readers no longer accept.
 */
#include "web/src/Store.h"

#include "web/src/Schema.h"

namespace parla::web {

namespace {

using db::Blob;
using db::Row;
using db::Rows;
using db::Session;

// The order is the contract with readUserRow, and a query that uses the list must call the table
// u. The password hash is left out on purpose: userByName adds it as an extra column.
constexpr const char* kUserColumns =
    "u.gid, u.name, u.nick_gid, u.nickname, u.vip, u.icon, u.badge, u.title, u.balance";
// Also the index of the first column after a user: userByName finds the hash at 9, and roomCheck
// derives its later offsets from it. A new column means changing the list, this count and
// readUserRow together.
constexpr std::size_t kUserColumnCount = 9;

// Reads the nine columns that start at index at, so a join can place a user behind other columns:
// roomCheck passes 12, the end of the room columns.
User readUserRow(const Row& q, std::size_t at = 0) {
    User u;
    db::readColumns(q, at, u, &User::gid, &User::name, &User::nickGid, &User::nickname, &User::vip,
                    &User::icon, &User::badge, &User::title, &User::balance);
    return u;
}

// For queries that call the table r, in the order readRoomRow takes them.
constexpr const char* kRoomColumns =
    "r.room_id, r.name, r.server_id, r.server_ip, r.server_port, r.v1, r.v2, r.v3, r.bit_rate, "
    "r.welcome, r.banner_url, r.small_banner_url";
// In roomCheck the user columns begin at this index, so a wrong count would shift every field read
// after the room.
constexpr std::size_t kRoomColumnCount = 12;

Room readRoomRow(const Row& q, std::size_t at = 0) {
    Room r;
    db::readColumns(q, at, r, &Room::roomId, &Room::name, &Room::serverId, &Room::serverIp,
                    &Room::serverPort, &Room::v1, &Room::v2, &Room::v3, &Room::bitRate,
                    &Room::welcome, &Room::bannerUrl, &Room::smallBannerUrl);
    return r;
}

// Without an alias, unlike the lists above, so the gift queries name the table bare.
constexpr const char* kGiftColumns = "gift_id, name, price, level, kind, image";

Gift readGiftRow(const Row& q) {
    Gift g;
    db::readColumns(q, 0, g, &Gift::giftId, &Gift::name, &Gift::price, &Gift::level, &Gift::kind,
                    &Gift::image);
    return g;
}

// The window of countAttempt in milliseconds. purgeExpired deletes by the same limit, so a purged
// row is one whose next attempt would have started again at 1 anyway.
constexpr std::int64_t kAttemptWindowMs = 60'000;

// Joins fixed pieces of SQL text. Callers keep the result in a function-local static, so it is
// built once; values do not belong here but are bound to the placeholders.
std::string sql(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
        out += p;
    }
    return out;
}

}  // namespace

Store::Store(const std::string& location, int poolSize)
    : Store(db::openDatabase(location, poolSize)) {}

// The migration runs before the object can be used, so the other methods may count on the tables
// being there. If it throws, no Store comes into being.
Store::Store(std::unique_ptr<db::Database> database) : db_(std::move(database)) {
    migrate(*db_);
}

Store::~Store() = default;

// Empties the four tables in one transaction, after which sessionValid refuses earlier sessions.
// Used tickets, withdrawals, keep-outs and login attempts are left alone, so a used ticket stays
// used and a keep-out still holds.
void Store::forgetVolatile() {
    db_->write([](Session& s) {
        s.exec("DELETE FROM sessions");
        s.exec("DELETE FROM room_checks");
        s.exec("DELETE FROM consume_grants");
        s.exec("DELETE FROM room_counts");
    });
}

// Takes the session rather than opening a read, so that a caller can look a user up within its own
// transaction.
std::optional<User> Store::readUser(Session& s, std::int32_t gid) {
    static const std::string q = sql({"SELECT ", kUserColumns, " FROM users u WHERE u.gid = ?"});
    Rows rows = s.query(q, {gid});
    if (rows.empty()) {
        return std::nullopt;
    }
    return readUserRow(rows.front());
}

std::optional<User> Store::userByGid(std::int32_t gid) {
    std::optional<User> out;
    db_->read([&](Session& s) { out = readUser(s, gid); });
    return out;
}

// The hash is selected right behind the nine user columns, hence index 9, and is returned beside
// the User rather than in it. An unknown name gives nullopt.
std::optional<std::pair<User, std::string>> Store::userByName(const std::string& name) {
    static const std::string q =
        sql({"SELECT ", kUserColumns, ", u.password_hash FROM users u WHERE u.name = ?"});
    std::optional<std::pair<User, std::string>> out;
    db_->read([&](Session& s) {
        Rows rows = s.query(q, {name});
        if (!rows.empty()) {
            out.emplace(readUserRow(rows.front()), rows.front().text(kUserColumnCount));
        }
    });
    return out;
}

// Overwrites the whole row, balance and password hash included. A User read earlier and written
// back restores its old balance: read at 100, charged 30 in between, it sets 100 again instead of
// 70. Balance changes by purchase therefore go through charge.
void Store::upsertUser(const User& u, const std::string& passwordHash) {
    db_->execute(
        "INSERT INTO users (gid, name, nick_gid, nickname, vip, icon, badge, title, "
        "password_hash, balance) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (gid) DO UPDATE SET name = excluded.name, "
        "nick_gid = excluded.nick_gid, nickname = excluded.nickname, "
        "vip = excluded.vip, icon = excluded.icon, badge = excluded.badge, "
        "title = excluded.title, password_hash = excluded.password_hash, "
        "balance = excluded.balance",
        {u.gid, u.name, u.nickGid, u.nickname, u.vip, u.icon, u.badge, u.title, passwordHash,
         u.balance});
}

// The conflict is on the digest alone, so one user may hold several sessions at once. Adding a
// digest again moves it to the given user and expiry.
void Store::addSession(const std::string& digest, std::int32_t gid, std::int64_t expiresMs) {
    db_->execute(
        "INSERT INTO sessions (token_digest, gid, expires_ms) VALUES (?, ?, ?) "
        "ON CONFLICT (token_digest) DO UPDATE SET gid = excluded.gid, "
        "expires_ms = excluded.expires_ms",
        {digest, gid, expiresMs});
}

// The digest must belong to this very gid. A session is over at expires_ms itself, not one
// millisecond later, which matches the <= in purgeExpired.
bool Store::sessionValid(const std::string& digest, std::int32_t gid, std::int64_t nowMs) {
    return db_->exists(
        "SELECT 1 FROM sessions WHERE token_digest = ? AND gid = ? AND "
        "expires_ms > ?",
        {digest, gid, nowMs});
}

// Each cut-off mirrors the test of the method that reads the table, so the purge removes rows
// without changing an answer. checkValidMs is how long a room check counts; a check exactly that
// old is kept. Change a comparison here only together with its reader.
void Store::purgeExpired(std::int64_t nowMs, std::int64_t checkValidMs) {
    db_->write([&](Session& s) {
        s.exec("DELETE FROM sessions WHERE expires_ms <= ?", {nowMs});
        s.exec("DELETE FROM room_checks WHERE at_ms < ?", {nowMs - checkValidMs});
        s.exec("DELETE FROM used_tickets WHERE expires_ms < ?", {nowMs});
        // A withdrawal only matters to tickets issued before it, which have run out by now.
        s.exec("DELETE FROM ticket_withdrawals WHERE at_ms < ?", {nowMs - checkValidMs});
        s.exec("DELETE FROM kept_out WHERE until_ms <= ?", {nowMs});
        s.exec("DELETE FROM login_attempts WHERE window_ms <= ?", {nowMs - kAttemptWindowMs});
        // takeGrant accepts at_ms >= nowMs - kConsumeGrantMs, so this deletes exactly the grants
        // it would pass over for their age.
        s.exec("DELETE FROM consume_grants WHERE at_ms < ?", {nowMs - kConsumeGrantMs});
    });
}

// Counts and reads back in a single upsert, so two attempts at once cannot get the same number.
// The window is fixed at its first attempt and does not slide: attempts at 100000 and 130000 give
// 1 and 2 with the window still at 100000, and one at 160000 finds 100000 <= 100000, gives 1 and
// starts a new window.
int Store::countAttempt(const std::string& keyDigest, std::int64_t nowMs) {
    int count = 0;
    db_->write([&](Session& s) {
        // Both SET expressions see the row as it was.
        Rows rows = s.query(
            "INSERT INTO login_attempts (key_digest, window_ms, count) VALUES (?, ?, 1) "
            "ON CONFLICT (key_digest) DO UPDATE SET "
            "count = CASE WHEN login_attempts.window_ms <= ? THEN 1 "
            "ELSE login_attempts.count + 1 END, "
            "window_ms = CASE WHEN login_attempts.window_ms <= ? THEN excluded.window_ms "
            "ELSE login_attempts.window_ms END "
            "RETURNING count",
            {keyDigest, nowMs, nowMs - kAttemptWindowMs, nowMs - kAttemptWindowMs});
        count = rows.empty() ? 1 : rows.front().int32(0);
    });
    return count;
}

// The later end wins, so a short keep-out cannot cut a longer one: with 5000 stored, 3000 leaves
// 5000 and 8000 replaces it. Each pair of user and room has one row.
void Store::keepOut(std::int32_t gid, std::int32_t roomId, std::int64_t untilMs) {
    db_->execute(
        "INSERT INTO kept_out (gid, room_id, until_ms) VALUES (?, ?, ?) "
        "ON CONFLICT (gid, room_id) DO UPDATE SET until_ms = CASE "
        "WHEN excluded.until_ms > kept_out.until_ms THEN excluded.until_ms "
        "ELSE kept_out.until_ms END",
        {gid, roomId, untilMs});
}

// Keeps just the latest moment for each user and room, which covers all tickets issued up to then.
// A call that comes late with an older time does not move it back.
void Store::withdrawTickets(std::int32_t gid, std::int32_t roomId, std::int64_t nowMs) {
    db_->execute(
        "INSERT INTO ticket_withdrawals (gid, room_id, at_ms) VALUES (?, ?, ?) "
        "ON CONFLICT (gid, room_id) DO UPDATE SET at_ms = CASE "
        "WHEN excluded.at_ms > ticket_withdrawals.at_ms THEN excluded.at_ms "
        "ELSE ticket_withdrawals.at_ms END",
        {gid, roomId, nowMs});
}

// A ticket issued in the same millisecond as the withdrawal counts as withdrawn. With a withdrawal
// at 5000, tickets from 4999 and 5000 are refused and one from 5001 is not.
bool Store::ticketWithdrawn(std::int32_t gid, std::int32_t roomId, std::int64_t issuedMs) {
    return db_->exists(
        "SELECT 1 FROM ticket_withdrawals WHERE gid = ? AND room_id = ? "
        "AND at_ms >= ?",
        {gid, roomId, issuedMs});
}

// The insert is itself the test: the first use adds a row and gives 1, a repeat hits the conflict
// and gives 0. A separate look-up first would let two uses at once both pass. keepUntilMs must not
// be before the ticket's own end, or purgeExpired would forget the use while the ticket still
// counts.
bool Store::useTicket(const std::string& digest, std::int64_t keepUntilMs) {
    return db_->execute(
               "INSERT INTO used_tickets (digest, expires_ms) VALUES (?, ?) ON CONFLICT DO NOTHING",
               {digest, keepUntilMs}) == 1;
}

std::optional<Room> Store::room(std::int32_t roomId) {
    static const std::string q =
        sql({"SELECT ", kRoomColumns, " FROM rooms r WHERE r.room_id = ?"});
    std::optional<Room> out;
    db_->read([&](Session& s) {
        Rows rows = s.query(q, {roomId});
        if (!rows.empty()) {
            out = readRoomRow(rows.front());
        }
    });
    return out;
}

std::vector<Room> Store::rooms() {
    static const std::string q = sql({"SELECT ", kRoomColumns, " FROM rooms r ORDER BY r.room_id"});
    std::vector<Room> out;
    db_->read([&](Session& s) {
        for (const Row& row : s.query(q)) {
            out.push_back(readRoomRow(row));
        }
    });
    return out;
}

// The values are bound by position, so they must follow the column list of the INSERT. All fields
// of an existing room are replaced.
void Store::upsertRoom(const Room& r) {
    db_->execute(
        "INSERT INTO rooms (room_id, name, server_id, server_ip, server_port, v1, v2, v3, "
        "bit_rate, welcome, banner_url, small_banner_url) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (room_id) DO UPDATE SET name = excluded.name, "
        "server_id = excluded.server_id, server_ip = excluded.server_ip, "
        "server_port = excluded.server_port, v1 = excluded.v1, v2 = excluded.v2, "
        "v3 = excluded.v3, bit_rate = excluded.bit_rate, welcome = excluded.welcome, "
        "banner_url = excluded.banner_url, small_banner_url = excluded.small_banner_url",
        {r.roomId, r.name, r.serverId, r.serverIp, r.serverPort, r.v1, r.v2, r.v3, r.bitRate,
         r.welcome, r.bannerUrl, r.smallBannerUrl});
}

// A user without a row is no error: the Membership comes back as constructed. roomCheck does not
// call this but reads level and role in its own join, with 0 for a missing row.
Membership Store::readMembership(Session& s, std::int32_t roomId, std::int32_t gid) {
    Membership m;
    Rows rows = s.query("SELECT level, role FROM room_members WHERE room_id = ? AND gid = ?",
                        {roomId, gid});
    if (!rows.empty()) {
        m.level = rows.front().int32(0);
        m.role = rows.front().int32(1);
    }
    return m;
}

Membership Store::membership(std::int32_t roomId, std::int32_t gid) {
    Membership m;
    db_->read([&](Session& s) { m = readMembership(s, roomId, gid); });
    return m;
}

// Level and role are written as a pair, so to change one of them the caller has to pass the
// present value of the other.
void Store::setMembership(std::int32_t roomId, std::int32_t gid, Membership m) {
    db_->execute(
        "INSERT INTO room_members (room_id, gid, level, role) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (room_id, gid) DO UPDATE SET level = excluded.level, "
        "role = excluded.role",
        {roomId, gid, m.level, m.role});
}

bool Store::userBlacklisted(std::int32_t roomId, std::int32_t gid) {
    return db_->exists("SELECT 1 FROM room_blacklist_users WHERE room_id = ? AND gid = ?",
                       {roomId, gid});
}

// Compares the address as exact text. blacklist copies it from room_checks, so addr must be
// written in the same form as the one given to roomCheck.
bool Store::addressBlacklisted(std::int32_t roomId, const std::string& addr) {
    return db_->exists("SELECT 1 FROM room_blacklist_addrs WHERE room_id = ? AND addr = ?",
                       {roomId, addr});
}

// Bars the user and, in the same transaction, the address they last passed a check from. That
// address comes from room_checks, so call this before forgetChecks or forgetCheck; with no check
// on record only the user is barred.
void Store::blacklist(std::int32_t roomId, std::int32_t gid, std::int32_t byGid) {
    db_->write([&](Session& s) {
        s.exec(
            "INSERT INTO room_blacklist_users (room_id, gid, by_gid) VALUES (?, ?, ?) "
            "ON CONFLICT (room_id, gid) DO UPDATE SET by_gid = excluded.by_gid",
            {roomId, gid, byGid});
        // Someone seen from several addresses has just the newest one barred.
        Rows latest = s.query(
            "SELECT addr FROM room_checks WHERE room_id = ? AND gid = ? ORDER BY at_ms DESC "
            "LIMIT 1",
            {roomId, gid});
        if (!latest.empty()) {
            s.exec(
                "INSERT INTO room_blacklist_addrs (room_id, addr, by_gid) VALUES (?, ?, ?) "
                "ON CONFLICT (room_id, addr) DO UPDATE SET by_gid = excluded.by_gid",
                {roomId, latest.front().text(0), byGid});
        }
    });
}

void Store::clearBlacklist(std::int32_t roomId) {
    db_->write([&](Session& s) {
        s.exec("DELETE FROM room_blacklist_users WHERE room_id = ?", {roomId});
        s.exec("DELETE FROM room_blacklist_addrs WHERE room_id = ?", {roomId});
    });
}

// Gathers all the facts with one read, then goes through the reasons for refusal in a fixed order
// and returns at the first that applies. A check that passes also carries the room, user,
// membership and server, and is recorded in room_checks for lastCheckMs and blacklist; a refused
// one leaves no record.
RoomCheck Store::roomCheck(const std::string& digest, std::int32_t gid, std::int32_t roomId,
                           const std::string& addr, std::int64_t nowMs,
                           std::int64_t serversLiveSinceMs) {
    // Everything the check decides by, in one statement.
    static const std::string q =
        sql({"SELECT ", kRoomColumns, ", ", kUserColumns,
             ", COALESCE(m.level, 0), COALESCE(m.role, 0), "
             "(SELECT COUNT(*) FROM kept_out k WHERE k.gid = ? AND k.room_id = ? AND "
             "k.until_ms > ?), "
             "(SELECT c.at_ms FROM room_checks c WHERE c.gid = ? AND c.room_id = ? AND "
             "c.addr = ?), "
             "(SELECT COUNT(*) FROM sessions se WHERE se.token_digest = ? AND se.gid = ? AND "
             "se.expires_ms > ?), "
             "(SELECT COUNT(*) FROM room_blacklist_users b WHERE b.room_id = ? AND b.gid = ?), "
             "(SELECT COUNT(*) FROM room_blacklist_addrs a WHERE a.room_id = ? AND a.addr = ?), "
             "(SELECT COUNT(*) FROM (SELECT 1 FROM room_servers l WHERE l.seen_ms >= ? LIMIT 1) "
             "AS l), ",
             kRoomServerColumns,
             " FROM (SELECT 1 AS one) AS x "
             "LEFT JOIN rooms r ON r.room_id = ? "
             "LEFT JOIN users u ON u.gid = ? "
             "LEFT JOIN room_members m ON m.room_id = ? AND m.gid = ? "
             "LEFT JOIN room_assignments ra ON ra.room_id = ? "
             "LEFT JOIN room_servers s ON s.server_id = ra.server_id"});
    // The query starts from a made-up table of one row and only LEFT JOINs from there, so an
    // unknown room or user still gives a row, with nulls in its columns. That is how the two can
    // be told apart from each other and from a bad token.
    RoomCheck c;
    std::optional<Row> row;
    db_->read([&](Session& s) {
        // The 19 values are bound by position, in the order of the placeholders: first those of
        // the subqueries in the select list, then those of the joins. Moving a subquery means
        // moving its values too.
        Rows rows =
            s.query(q, {gid, roomId, nowMs, gid, roomId, addr, digest, gid, nowMs, roomId, gid,
                        roomId, addr, serversLiveSinceMs, roomId, gid, roomId, gid, roomId});
        if (!rows.empty()) {
            row = std::move(rows.front());
        }
    });
    // The one-row table guarantees a row, so having none is a failure of the database and not an
    // answer about the user.
    if (!row) {
        throw db::Error("room check gave no row");
    }
    // Offsets into the joined row: room 0 to 11, user 12 to 20, level 21, role 22, keep-outs 23,
    // last check 24, session 25, the two blacklists 26 and 27, any live server 28, the assigned
    // server from 29. A column added to the select list must be added to this chain at the same
    // place.
    constexpr std::size_t userAt = kRoomColumnCount;
    constexpr std::size_t levelAt = userAt + kUserColumnCount;
    constexpr std::size_t keptOutAt = levelAt + 2;
    constexpr std::size_t lastCheckAt = keptOutAt + 1;
    constexpr std::size_t sessionAt = lastCheckAt + 1;
    // The order of these tests decides which reason is given when several apply: a user who is
    // kept out and also has a bad token is told of the keep-out.
    if (row->int64(keptOutAt) != 0) {
        c.outcome = RoomCheck::kKeptOut;
        return c;
    }
    if (row->int64(sessionAt) == 0) {
        c.outcome = RoomCheck::kBadToken;
        return c;
    }
    // A matched join has room_id equal to the value asked for, so a null here can only mean that
    // no room matched. The test of gid below works the same way.
    if (row->isNull(0)) {
        c.outcome = RoomCheck::kUnknownRoom;
        return c;
    }
    if (row->isNull(userAt)) {
        c.outcome = RoomCheck::kUnknownUser;
        return c;
    }
    if (row->int64(sessionAt + 1) != 0) {
        c.outcome = RoomCheck::kUserBlacklisted;
        return c;
    }
    if (row->int64(sessionAt + 2) != 0) {
        c.outcome = RoomCheck::kAddrBlacklisted;
        return c;
    }
    // Past the tests above, both the room and the user are known to have been found, so their
    // columns can be read.
    c.room = readRoomRow(*row, 0);
    c.user = readUserRow(*row, userAt);
    c.membership.level = row->int32(levelAt);
    c.membership.role = row->int32(levelAt + 1);
    constexpr std::size_t anyLiveAt = sessionAt + 3;
    c.anyServerLive = row->int64(anyLiveAt) != 0;
    // Null when the room has no assignment or the assigned server has no row; assigned then stays
    // unset. The join does not look at seen_ms, so an assigned server can be given that is no
    // longer among the live ones.
    if (!row->isNull(anyLiveAt + 1)) {
        c.assigned = readRoomServer(*row, anyLiveAt + 1);
    }
    c.outcome = RoomCheck::kOk;
    // Checks repeated within kCheckRecordMs leave the row as it is: the reads of the others
    // do not queue behind a write each.
    const bool due = row->isNull(lastCheckAt) ||
                     nowMs - row->int64(lastCheckAt) >= kCheckRecordMs ||
                     nowMs < row->int64(lastCheckAt);
    // Due with no earlier check, with one at least kCheckRecordMs old, or with one in the future.
    // The last is a clock set back: with 10000 stored and 9000 now, the difference is negative and
    // the row would otherwise stay unrefreshed until the clock caught up. A recorded time may so
    // lag behind the real last check by up to kCheckRecordMs.
    if (!due) {
        return c;
    }
    // Done after the read has ended, as SQLite's reading connections are set to query_only and
    // would refuse it. Two checks at once may both get here; the upsert makes the second overwrite
    // the first.
    db_->execute(
        "INSERT INTO room_checks (gid, room_id, addr, at_ms) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (gid, room_id, addr) DO UPDATE SET at_ms = excluded.at_ms",
        {gid, roomId, addr, nowMs});
    return c;
}

std::optional<std::int64_t> Store::lastCheckMs(std::int32_t gid, std::int32_t roomId,
                                               const std::string& addr) {
    std::optional<std::int64_t> at;
    db_->read([&](Session& s) {
        Rows rows =
            s.query("SELECT at_ms FROM room_checks WHERE gid = ? AND room_id = ? AND addr = ?",
                    {gid, roomId, addr});
        if (!rows.empty()) {
            at = rows.front().int64(0);
        }
    });
    return at;
}

// Covers every address of the user in this room. The next check that passes finds no record and
// writes one at once, whatever kCheckRecordMs says.
void Store::forgetChecks(std::int32_t gid, std::int32_t roomId) {
    db_->execute("DELETE FROM room_checks WHERE gid = ? AND room_id = ?", {gid, roomId});
}

void Store::forgetCheck(std::int32_t gid, std::int32_t roomId, const std::string& addr) {
    db_->execute("DELETE FROM room_checks WHERE gid = ? AND room_id = ? AND addr = ?",
                 {gid, roomId, addr});
}

std::vector<Gift> Store::gifts() {
    static const std::string q = sql({"SELECT ", kGiftColumns, " FROM gifts ORDER BY gift_id"});
    std::vector<Gift> out;
    db_->read([&](Session& s) {
        for (const Row& row : s.query(q)) {
            out.push_back(readGiftRow(row));
        }
    });
    return out;
}

std::optional<Gift> Store::gift(std::int32_t giftId) {
    static const std::string q = sql({"SELECT ", kGiftColumns, " FROM gifts WHERE gift_id = ?"});
    std::optional<Gift> out;
    db_->read([&](Session& s) {
        Rows rows = s.query(q, {giftId});
        if (!rows.empty()) {
            out = readGiftRow(rows.front());
        }
    });
    return out;
}

// gift_log stores the total of each purchase, so a new price leaves past purchases as they were.
void Store::upsertGift(const Gift& g) {
    db_->execute(
        "INSERT INTO gifts (gift_id, name, price, level, kind, image) "
        "VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (gift_id) DO UPDATE SET name = excluded.name, price = excluded.price, "
        "level = excluded.level, kind = excluded.kind, image = excluded.image",
        {g.giftId, g.name, g.price, g.level, g.kind, g.image});
}

// Claims the request id, then takes the amount, then finds out why if nothing was taken. It must
// run inside a write, and the caller must roll back on any result but kDone, since the claimed id
// is already in the table. The amount must not be negative: it is subtracted as given.
Purchase Store::charge(Session& s, std::int32_t gid, std::int64_t amount, const std::string& reqId,
                       std::int64_t* balanceAfter) {
    // Ids count per user, and an empty one switches the test off. No row added means this id has
    // already bought something. Because a refusal is rolled back, the same id can be tried again
    // once the balance suffices.
    if (!reqId.empty() &&
        s.exec("INSERT INTO consume_requests (gid, req_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
               {gid, reqId}) == 0) {
        return Purchase::kRepeated;
    }
    // One statement that tests and takes: the row stays locked to this transaction, so
    // concurrent charges of one balance (from any back end) wait for each other, and the
    // test sees the balance as the one before left it.
    Rows left = s.query(
        "UPDATE users SET balance = balance - ? WHERE gid = ? AND balance >= ? RETURNING balance",
        {amount, gid, amount});
    // RETURNING gives the balance after the deduction: 100 less 30 gives 70, and a further 80
    // matches no row. balanceAfter may be null and is set before the commit, so it has a meaning
    // only when the purchase ends as kDone.
    if (!left.empty()) {
        if (balanceAfter != nullptr) {
            *balanceAfter = left.front().int64(0);
        }
        return Purchase::kDone;
    }
    // The update matches nothing both for an unknown user and for too small a balance; this second
    // look tells them apart.
    return s.query("SELECT 1 FROM users WHERE gid = ?", {gid}).empty() ? Purchase::kUnknownUser
                                                                       : Purchase::kNoBalance;
}

// Runs in the transaction of the purchase, so the grants exist exactly when the charge does.
void Store::addGrants(Session& s, std::int32_t gid, const std::vector<ConsumeGrant>& grants,
                      std::int64_t nowMs) {
    if (grants.empty()) {
        return;
    }
    for (const ConsumeGrant& g : grants) {
        // The kind is stored as a text of one letter; the second element ends the string.
        const char kind[2] = {g.kind, 0};
        s.exec(
            "INSERT INTO consume_grants (gid, kind, room_id, to_gid, body, at_ms) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {gid, kind, g.roomId, g.toGid, Blob{g.text}, nowMs});
    }
    // Keeps the newest kMaxGrantsPerBuyer grants of the buyer, counted over all kinds together.
    // With a limit of 3 and ids 4, 5, 6 and 7, id 4 goes.
    s.exec(
        "DELETE FROM consume_grants WHERE gid = ? AND id NOT IN "
        "(SELECT id FROM consume_grants WHERE gid = ? ORDER BY id DESC LIMIT ?)",
        {gid, gid, kMaxGrantsPerBuyer});
}

// Uses up the oldest grant that fits and is still young enough, and tells whether there was one.
// Finding and deleting share one write, so a grant serves once.
bool Store::takeGrant(std::int32_t gid, char kind, std::int32_t roomId, std::int32_t toGid,
                      const std::string& text, std::int64_t nowMs) {
    // PostgreSQL: the buyer's entitlements stay locked until this one is used up, so that two
    // back ends never hand out the same one.
    static const std::string sqliteQuery =
        "SELECT id, room_id, to_gid, body FROM consume_grants "
        "WHERE gid = ? AND kind = ? AND at_ms >= ? ORDER BY id";
    static const std::string postgresQuery = sqliteQuery + " FOR UPDATE";
    const std::string& q = db_->dialect() == db::Dialect::kPostgres ? postgresQuery : sqliteQuery;
    bool found = false;
    db_->write([&](Session& s) {
        // Set again inside the lambda, so that its result would not depend on an earlier run.
        found = false;
        const char kindText[2] = {kind, 0};
        for (const Row& g : s.query(q, {gid, kindText, nowMs - kConsumeGrantMs})) {
            // A grant of kind D holds in any room; the others are bound to the room they were
            // bought for.
            if (kind != 'D' && g.int32(1) != roomId) {
                continue;
            }
            // Kinds B and C must also match the recipient and the exact text, so the buyer cannot
            // send something else with them. A grant for user 7 with one text does not serve user
            // 8, nor user 7 with another.
            if ((kind == 'B' || kind == 'C') && (g.int32(2) != toGid || g.text(3) != text)) {
                continue;
            }
            // Counts as taken only if the row was really deleted. The loop then stops, so that one
            // call uses one grant even if several fit.
            found = s.exec("DELETE FROM consume_grants WHERE id = ?", {g.int64(0)}) == 1;
            break;
        }
    });
    return found;
}

// Deletes and refills in one transaction, so a reader sees the old set or the new one and not an
// empty table between them. Rooms missing from counts lose their row, and an empty map clears the
// table.
void Store::replaceRoomCounts(const std::unordered_map<std::int32_t, RoomCount>& counts,
                              std::int64_t nowMs) {
    db_->write([&](Session& s) {
        s.exec("DELETE FROM room_counts");
        for (const auto& [roomId, count] : counts) {
            s.exec(
                "INSERT INTO room_counts (room_id, members, mic1_gid, at_ms) VALUES (?, ?, ?, ?)",
                {roomId, count.members, count.mic1Gid, nowMs});
        }
    });
}

// Leaves out counts older than sinceMs. The LEFT JOIN keeps a room whose mic1_gid has no user, and
// the test for > 0 keeps zero or negative values from being looked up as users.
std::unordered_map<std::int32_t, RoomCount> Store::roomCounts(std::int64_t sinceMs) {
    std::unordered_map<std::int32_t, RoomCount> out;
    db_->read([&](Session& s) {
        out.clear();
        for (const Row& row : s.query("SELECT c.room_id, c.members, c.mic1_gid, u.nickname "
                                      "FROM room_counts c LEFT JOIN users u "
                                      "ON c.mic1_gid > 0 AND u.gid = c.mic1_gid "
                                      "WHERE c.at_ms >= ?",
                                      {sinceMs})) {
            RoomCount& c = out[row.int32(0)];
            c.members = row.int32(1);
            c.mic1Gid = row.int32(2);
            c.mic1Nickname = row.text(3);
        }
    });
    return out;
}

// Charges total as given, without working it out from the gift's price and count, so the caller
// must have done so. The charge, the log row and the grants are committed together.
Purchase Store::buyGift(std::int32_t gid, std::int32_t toGid, std::int32_t roomId,
                        std::int32_t giftId, std::int32_t count, std::int64_t total,
                        const std::string& reqId, const std::vector<ConsumeGrant>& grants,
                        std::int64_t nowMs, std::int64_t* balanceAfter) {
    // Declared outside the lambda so that the outcome outlives a rollback: write takes the
    // Rollback exception as a normal end, and p still holds the reason for the refusal.
    Purchase p = Purchase::kUnknownUser;
    db_->write([&](Session& s) {
        p = charge(s, gid, total, reqId, balanceAfter);
        if (p != Purchase::kDone) {
            // A refused purchase keeps nothing, not even its request id.
            throw db::Rollback{};
        }
        s.exec(
            "INSERT INTO gift_log (gid, to_gid, room_id, gift_id, count, total) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {gid, toGid, roomId, giftId, count, total});
        addGrants(s, gid, grants, nowMs);
    });
    return p;
}

// The same course as buyGift, with the message in horns in place of the gift log. The message is
// bound as a Blob, that is, by its bytes.
Purchase Store::buyHorn(std::int32_t gid, std::int32_t roomId, const std::string& message,
                        std::int64_t price, const std::string& reqId,
                        const std::vector<ConsumeGrant>& grants, std::int64_t nowMs,
                        std::int64_t* balanceAfter) {
    Purchase p = Purchase::kUnknownUser;
    db_->write([&](Session& s) {
        p = charge(s, gid, price, reqId, balanceAfter);
        if (p != Purchase::kDone) {
            throw db::Rollback{};
        }
        s.exec("INSERT INTO horns (gid, room_id, message) VALUES (?, ?, ?)",
               {gid, roomId, Blob{message}});
        addGrants(s, gid, grants, nowMs);
    });
    return p;
}

// Adds up the numbers of gifts, not what they cost: purchases of 3 and 5 give 8. SUM over no rows
// is NULL, which COALESCE turns into 0.
std::int64_t Store::giftsReceived(std::int32_t gid) {
    std::int64_t n = 0;
    db_->read([&](Session& s) {
        Rows rows = s.query("SELECT COALESCE(SUM(count), 0) FROM gift_log WHERE to_gid = ?", {gid});
        n = rows.empty() ? 0 : rows.front().int64(0);
    });
    return n;
}

// Newest first, by id. The LEFT JOIN keeps a horn whose sender has no user row and gives it an
// empty nickname.
std::vector<Horn> Store::latestHorns(int limit) {
    std::vector<Horn> out;
    db_->read([&](Session& s) {
        Rows rows = s.query(
            "SELECT h.id, h.gid, COALESCE(u.nickname, ''), h.room_id, h.message "
            "FROM horns h LEFT JOIN users u ON u.gid = h.gid "
            "ORDER BY h.id DESC LIMIT ?",
            {limit});
        for (const Row& row : rows) {
            Horn h;
            db::readColumns(row, 0, h, &Horn::id, &Horn::gid, &Horn::nickname, &Horn::roomId,
                            &Horn::message);
            out.push_back(std::move(h));
        }
    });
    return out;
}

// Adds a row for each call, also for actions that had no effect; effective is stored as 1 or 0 to
// tell them apart.
void Store::recordAction(std::int32_t type, std::int32_t gid, std::int32_t toGid,
                         std::int32_t roomId, bool effective) {
    db_->execute(
        "INSERT INTO actions (type, gid, to_gid, room_id, effective) VALUES (?, ?, ?, ?, ?)",
        {type, gid, toGid, roomId, effective ? 1 : 0});
}

// Adding the same room again changes nothing and is not an error.
void Store::addFavourite(std::int32_t gid, std::int32_t roomId) {
    db_->execute("INSERT INTO favourites (gid, room_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                 {gid, roomId});
}

// One direction only: adding 8 as a friend of 7 does not make 7 a friend of 8. A repeat is
// ignored.
void Store::addFriend(std::int32_t gid, std::int32_t friendGid) {
    db_->execute("INSERT INTO friends (gid, friend_gid) VALUES (?, ?) ON CONFLICT DO NOTHING",
                 {gid, friendGid});
}

}  // namespace parla::web
