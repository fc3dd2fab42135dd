#include "web/src/Store.h"

#include <SQLiteCpp/SQLiteCpp.h>

namespace web {

namespace {

User readUser(SQLite::Statement& q) {
    User u;
    u.gid = q.getColumn(0).getInt();
    u.name = q.getColumn(1).getString();
    u.nickGid = q.getColumn(2).getInt();
    u.nickname = q.getColumn(3).getString();
    u.vip = q.getColumn(4).getInt();
    u.icon = q.getColumn(5).getInt();
    u.badge = q.getColumn(6).getInt();
    u.title = q.getColumn(7).getInt();
    u.balance = q.getColumn(8).getInt64();
    return u;
}

constexpr const char* kUserColumns =
    "gid, name, nick_gid, nickname, vip, icon, badge, title, balance";

Room readRoom(SQLite::Statement& q) {
    Room r;
    r.roomId = q.getColumn(0).getInt();
    r.name = q.getColumn(1).getString();
    r.serverId = q.getColumn(2).getInt();
    r.serverIp = q.getColumn(3).getString();
    r.serverPort = q.getColumn(4).getInt();
    r.v1 = q.getColumn(5).getInt();
    r.v2 = q.getColumn(6).getInt();
    r.v3 = q.getColumn(7).getInt();
    r.bitRate = q.getColumn(8).getInt();
    r.welcome = q.getColumn(9).getString();
    r.bannerUrl = q.getColumn(10).getString();
    r.smallBannerUrl = q.getColumn(11).getString();
    return r;
}

constexpr const char* kRoomColumns =
    "room_id, name, server_id, server_ip, server_port, v1, v2, v3, bit_rate, welcome, "
    "banner_url, small_banner_url";

Gift readGift(SQLite::Statement& q) {
    Gift g;
    g.giftId = q.getColumn(0).getInt();
    g.name = q.getColumn(1).getString();
    g.price = q.getColumn(2).getInt();
    g.level = q.getColumn(3).getInt();
    g.kind = q.getColumn(4).getString();
    g.image = q.getColumn(5).getInt();
    return g;
}

constexpr const char* kGiftColumns = "gift_id, name, price, level, kind, image";

// Resets a cached statement when its use ends, so that no read stays open.
class ResetOnExit {
  public:
    explicit ResetOnExit(SQLite::Statement& s) : s_(s) {}
    ~ResetOnExit() { s_.tryReset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

  private:
    SQLite::Statement& s_;
};

}  // namespace

// Takes amount from gid's balance when it is enough; inside a transaction.
Purchase Store::debit(std::int32_t gid, std::int64_t amount) {
    SQLite::Statement& q = prepared("SELECT balance FROM users WHERE gid = ?");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    if (!q.executeStep()) {
        return Purchase::kUnknownUser;
    }
    if (q.getColumn(0).getInt64() < amount) {
        return Purchase::kNoBalance;
    }
    SQLite::Statement& u = prepared("UPDATE users SET balance = balance - ? WHERE gid = ?");
    ResetOnExit uReset(u);
    u.bind(1, static_cast<std::int64_t>(amount));
    u.bind(2, gid);
    u.exec();
    return Purchase::kDone;
}

bool Store::claimRequest(std::int32_t gid, const std::string& reqId) {
    if (reqId.empty()) {
        return true;
    }
    SQLite::Statement& q =
        prepared("INSERT OR IGNORE INTO consume_requests (gid, req_id) VALUES (?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    q.bind(2, reqId);
    return q.exec() == 1;
}

SQLite::Statement& Store::prepared(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) {
        it = statements_.emplace(sql, std::make_unique<SQLite::Statement>(*db_, sql)).first;
    }
    it->second->reset();
    return *it->second;
}

Store::Store(const std::string& path)
    : db_(std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)) {
    db_->setBusyTimeout(5000);
    db_->exec("PRAGMA journal_mode = WAL");
    db_->exec("PRAGMA synchronous = NORMAL");
    // One connection owns the file: no file locking round trips per statement.
    db_->exec("PRAGMA locking_mode = EXCLUSIVE");
    db_->exec("PRAGMA foreign_keys = ON");
    createTables();
}

Store::~Store() = default;

void Store::createTables() {
    db_->exec(R"sql(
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
    at_unix INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (room_id, gid));
CREATE TABLE IF NOT EXISTS room_blacklist_addrs (
    room_id INTEGER NOT NULL,
    addr TEXT NOT NULL,
    by_gid INTEGER NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (room_id, addr));
CREATE TABLE IF NOT EXISTS room_checks (
    gid INTEGER NOT NULL,
    room_id INTEGER NOT NULL,
    addr TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (gid, room_id, addr));
CREATE TABLE IF NOT EXISTS gifts (
    gift_id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    price INTEGER NOT NULL,
    level INTEGER NOT NULL DEFAULT 0,
    kind TEXT NOT NULL,
    image INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS gift_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    gid INTEGER NOT NULL, to_gid INTEGER NOT NULL, room_id INTEGER NOT NULL,
    gift_id INTEGER NOT NULL, count INTEGER NOT NULL, total INTEGER NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));
CREATE TABLE IF NOT EXISTS consume_requests (
    gid INTEGER NOT NULL,
    req_id TEXT NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
    PRIMARY KEY (gid, req_id));
CREATE INDEX IF NOT EXISTS gift_log_to ON gift_log (to_gid);
CREATE TABLE IF NOT EXISTS horns (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    gid INTEGER NOT NULL,
    room_id INTEGER NOT NULL,
    message BLOB NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));
CREATE TABLE IF NOT EXISTS actions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    type INTEGER NOT NULL, gid INTEGER NOT NULL, to_gid INTEGER NOT NULL,
    room_id INTEGER NOT NULL, effective INTEGER NOT NULL,
    at_unix INTEGER NOT NULL DEFAULT (strftime('%s', 'now')));
CREATE TABLE IF NOT EXISTS favourites (
    gid INTEGER NOT NULL, room_id INTEGER NOT NULL, PRIMARY KEY (gid, room_id));
CREATE TABLE IF NOT EXISTS friends (
    gid INTEGER NOT NULL, friend_gid INTEGER NOT NULL, PRIMARY KEY (gid, friend_gid));
)sql");
}

void Store::forgetVolatile() {
    std::lock_guard lock(mutex_);
    db_->exec("DELETE FROM sessions");
    db_->exec("DELETE FROM room_checks");
}

std::optional<User> Store::userByGid(std::int32_t gid) {
    std::lock_guard lock(mutex_);
    return userLocked(gid);
}

std::optional<User> Store::userLocked(std::int32_t gid) {
    SQLite::Statement& q =
        prepared(std::string("SELECT ") + kUserColumns + " FROM users WHERE gid = ?");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    if (!q.executeStep()) {
        return std::nullopt;
    }
    return readUser(q);
}

std::optional<std::pair<User, std::string>> Store::userByName(const std::string& name) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared(std::string("SELECT ") + kUserColumns +
                                    ", password_hash FROM users WHERE name = ?");
    ResetOnExit qReset(q);
    q.bind(1, name);
    if (!q.executeStep()) {
        return std::nullopt;
    }
    User u = readUser(q);
    return std::make_pair(std::move(u), q.getColumn(9).getString());
}

void Store::upsertUser(const User& u, const std::string& passwordHash) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared(
        "INSERT INTO users (gid, name, nick_gid, nickname, vip, icon, badge, title, "
        "password_hash, balance) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(gid) DO UPDATE SET name = excluded.name, "
        "nick_gid = excluded.nick_gid, nickname = excluded.nickname, "
        "vip = excluded.vip, icon = excluded.icon, badge = excluded.badge, "
        "title = excluded.title, password_hash = excluded.password_hash, "
        "balance = excluded.balance");
    ResetOnExit qReset(q);
    q.bind(1, u.gid);
    q.bind(2, u.name);
    q.bind(3, u.nickGid);
    q.bind(4, u.nickname);
    q.bind(5, u.vip);
    q.bind(6, u.icon);
    q.bind(7, u.badge);
    q.bind(8, u.title);
    q.bind(9, passwordHash);
    q.bind(10, static_cast<std::int64_t>(u.balance));
    q.exec();
}

void Store::addSession(const std::string& digest, std::int32_t gid, std::int64_t expiresMs) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared(
        "INSERT OR REPLACE INTO sessions (token_digest, gid, expires_ms) "
        "VALUES (?, ?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, digest);
    q.bind(2, gid);
    q.bind(3, static_cast<std::int64_t>(expiresMs));
    q.exec();
}

bool Store::sessionValid(const std::string& digest, std::int32_t gid, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    return sessionValidLocked(digest, gid, nowMs);
}

bool Store::sessionValidLocked(const std::string& digest, std::int32_t gid, std::int64_t nowMs) {
    SQLite::Statement& q = prepared(
        "SELECT 1 FROM sessions WHERE token_digest = ? AND gid = ? AND "
        "expires_ms > ?");
    ResetOnExit qReset(q);
    q.bind(1, digest);
    q.bind(2, gid);
    q.bind(3, static_cast<std::int64_t>(nowMs));
    return q.executeStep();
}

void Store::purgeExpired(std::int64_t nowMs, std::int64_t checkValidMs) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared("DELETE FROM sessions WHERE expires_ms <= ?");
    ResetOnExit qReset(q);
    q.bind(1, static_cast<std::int64_t>(nowMs));
    q.exec();
    SQLite::Statement& c = prepared("DELETE FROM room_checks WHERE at_ms < ?");
    ResetOnExit cReset(c);
    c.bind(1, static_cast<std::int64_t>(nowMs - checkValidMs));
    c.exec();
}

std::optional<Room> Store::room(std::int32_t roomId) {
    std::lock_guard lock(mutex_);
    return roomLocked(roomId);
}

std::optional<Room> Store::roomLocked(std::int32_t roomId) {
    SQLite::Statement& q =
        prepared(std::string("SELECT ") + kRoomColumns + " FROM rooms WHERE room_id = ?");
    ResetOnExit qReset(q);
    q.bind(1, roomId);
    if (!q.executeStep()) {
        return std::nullopt;
    }
    return readRoom(q);
}

std::vector<Room> Store::rooms() {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q =
        prepared(std::string("SELECT ") + kRoomColumns + " FROM rooms ORDER BY room_id");
    ResetOnExit qReset(q);
    std::vector<Room> out;
    while (q.executeStep()) {
        out.push_back(readRoom(q));
    }
    return out;
}

void Store::upsertRoom(const Room& r) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared(
        "INSERT OR REPLACE INTO rooms (room_id, name, server_id, server_ip, "
        "server_port, v1, v2, v3, bit_rate, welcome, banner_url, "
        "small_banner_url) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, r.roomId);
    q.bind(2, r.name);
    q.bind(3, r.serverId);
    q.bind(4, r.serverIp);
    q.bind(5, r.serverPort);
    q.bind(6, r.v1);
    q.bind(7, r.v2);
    q.bind(8, r.v3);
    q.bind(9, r.bitRate);
    q.bind(10, r.welcome);
    q.bind(11, r.bannerUrl);
    q.bind(12, r.smallBannerUrl);
    q.exec();
}

Membership Store::membership(std::int32_t roomId, std::int32_t gid) {
    std::lock_guard lock(mutex_);
    return membershipLocked(roomId, gid);
}

Membership Store::membershipLocked(std::int32_t roomId, std::int32_t gid) {
    SQLite::Statement& q =
        prepared("SELECT level, role FROM room_members WHERE room_id = ? AND gid = ?");
    ResetOnExit qReset(q);
    q.bind(1, roomId);
    q.bind(2, gid);
    Membership m;
    if (q.executeStep()) {
        m.level = q.getColumn(0).getInt();
        m.role = q.getColumn(1).getInt();
    }
    return m;
}

void Store::setMembership(std::int32_t roomId, std::int32_t gid, Membership m) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared(
        "INSERT OR REPLACE INTO room_members (room_id, gid, level, role) "
        "VALUES (?, ?, ?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, roomId);
    q.bind(2, gid);
    q.bind(3, m.level);
    q.bind(4, m.role);
    q.exec();
}

bool Store::userBlacklisted(std::int32_t roomId, std::int32_t gid) {
    std::lock_guard lock(mutex_);
    return userBlacklistedLocked(roomId, gid);
}

bool Store::userBlacklistedLocked(std::int32_t roomId, std::int32_t gid) {
    SQLite::Statement& q =
        prepared("SELECT 1 FROM room_blacklist_users WHERE room_id = ? AND gid = ?");
    ResetOnExit qReset(q);
    q.bind(1, roomId);
    q.bind(2, gid);
    return q.executeStep();
}

bool Store::addressBlacklisted(std::int32_t roomId, const std::string& addr) {
    std::lock_guard lock(mutex_);
    return addressBlacklistedLocked(roomId, addr);
}

bool Store::addressBlacklistedLocked(std::int32_t roomId, const std::string& addr) {
    SQLite::Statement& q =
        prepared("SELECT 1 FROM room_blacklist_addrs WHERE room_id = ? AND addr = ?");
    ResetOnExit qReset(q);
    q.bind(1, roomId);
    q.bind(2, addr);
    return q.executeStep();
}

void Store::blacklist(std::int32_t roomId, std::int32_t gid, std::int32_t byGid) {
    std::lock_guard lock(mutex_);
    SQLite::Transaction t(*db_);
    SQLite::Statement& q = prepared(
        "INSERT OR REPLACE INTO room_blacklist_users (room_id, gid, by_gid) "
        "VALUES (?, ?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, roomId);
    q.bind(2, gid);
    q.bind(3, byGid);
    q.exec();
    SQLite::Statement& a = prepared(
        "INSERT OR REPLACE INTO room_blacklist_addrs (room_id, addr, by_gid) "
        "SELECT room_id, addr, ? FROM room_checks WHERE room_id = ? AND gid = ? "
        "ORDER BY at_ms DESC LIMIT 1");
    ResetOnExit aReset(a);
    a.bind(1, byGid);
    a.bind(2, roomId);
    a.bind(3, gid);
    a.exec();
    t.commit();
}

void Store::clearBlacklist(std::int32_t roomId) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared("DELETE FROM room_blacklist_users WHERE room_id = ?");
    ResetOnExit qReset(q);
    q.bind(1, roomId);
    q.exec();
    SQLite::Statement& a = prepared("DELETE FROM room_blacklist_addrs WHERE room_id = ?");
    ResetOnExit aReset(a);
    a.bind(1, roomId);
    a.exec();
}

void Store::recordCheckLocked(std::int32_t gid, std::int32_t roomId, const std::string& addr,
                              std::int64_t nowMs) {
    SQLite::Statement& q = prepared(
        "INSERT OR REPLACE INTO room_checks (gid, room_id, addr, at_ms) "
        "VALUES (?, ?, ?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    q.bind(2, roomId);
    q.bind(3, addr);
    q.bind(4, static_cast<std::int64_t>(nowMs));
    q.exec();
}

RoomCheck Store::roomCheck(const std::string& digest, std::int32_t gid, std::int32_t roomId,
                           const std::string& addr, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    RoomCheck c;
    if (!sessionValidLocked(digest, gid, nowMs)) {
        c.outcome = RoomCheck::kBadToken;
        return c;
    }
    auto room = roomLocked(roomId);
    if (!room) {
        c.outcome = RoomCheck::kUnknownRoom;
        return c;
    }
    auto user = userLocked(gid);
    if (!user) {
        c.outcome = RoomCheck::kUnknownUser;
        return c;
    }
    if (userBlacklistedLocked(roomId, gid)) {
        c.outcome = RoomCheck::kUserBlacklisted;
        return c;
    }
    if (addressBlacklistedLocked(roomId, addr)) {
        c.outcome = RoomCheck::kAddrBlacklisted;
        return c;
    }
    c.room = std::move(*room);
    c.user = std::move(*user);
    c.membership = membershipLocked(roomId, gid);
    recordCheckLocked(gid, roomId, addr, nowMs);
    c.outcome = RoomCheck::kOk;
    return c;
}

std::optional<std::int64_t> Store::lastCheckMs(std::int32_t gid, std::int32_t roomId,
                                               const std::string& addr) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q =
        prepared("SELECT at_ms FROM room_checks WHERE gid = ? AND room_id = ? AND addr = ?");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    q.bind(2, roomId);
    q.bind(3, addr);
    if (!q.executeStep()) {
        return std::nullopt;
    }
    return q.getColumn(0).getInt64();
}

void Store::forgetChecks(std::int32_t gid, std::int32_t roomId) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared("DELETE FROM room_checks WHERE gid = ? AND room_id = ?");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    q.bind(2, roomId);
    q.exec();
}

void Store::forgetCheck(std::int32_t gid, std::int32_t roomId, const std::string& addr) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q =
        prepared("DELETE FROM room_checks WHERE gid = ? AND room_id = ? AND addr = ?");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    q.bind(2, roomId);
    q.bind(3, addr);
    q.exec();
}

std::vector<Gift> Store::gifts() {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q =
        prepared(std::string("SELECT ") + kGiftColumns + " FROM gifts ORDER BY gift_id");
    ResetOnExit qReset(q);
    std::vector<Gift> out;
    while (q.executeStep()) {
        out.push_back(readGift(q));
    }
    return out;
}

std::optional<Gift> Store::gift(std::int32_t giftId) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q =
        prepared(std::string("SELECT ") + kGiftColumns + " FROM gifts WHERE gift_id = ?");
    ResetOnExit qReset(q);
    q.bind(1, giftId);
    if (!q.executeStep()) {
        return std::nullopt;
    }
    return readGift(q);
}

void Store::upsertGift(const Gift& g) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared(
        "INSERT OR REPLACE INTO gifts (gift_id, name, price, level, kind, image) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, g.giftId);
    q.bind(2, g.name);
    q.bind(3, g.price);
    q.bind(4, g.level);
    q.bind(5, g.kind);
    q.bind(6, g.image);
    q.exec();
}

Purchase Store::buyGift(std::int32_t gid, std::int32_t toGid, std::int32_t roomId,
                        std::int32_t giftId, std::int32_t count, std::int64_t total,
                        const std::string& reqId) {
    std::lock_guard lock(mutex_);
    // Left without a commit, the transaction rolls back: a refused purchase keeps nothing,
    // not even its request id.
    SQLite::Transaction t(*db_);
    if (!claimRequest(gid, reqId)) {
        return Purchase::kRepeated;
    }
    Purchase p = debit(gid, total);
    if (p != Purchase::kDone) {
        return p;
    }
    SQLite::Statement& q = prepared(
        "INSERT INTO gift_log (gid, to_gid, room_id, gift_id, count, total) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    q.bind(2, toGid);
    q.bind(3, roomId);
    q.bind(4, giftId);
    q.bind(5, count);
    q.bind(6, static_cast<std::int64_t>(total));
    q.exec();
    t.commit();
    return Purchase::kDone;
}

Purchase Store::buyHorn(std::int32_t gid, std::int32_t roomId, const std::string& message,
                        std::int64_t price, const std::string& reqId) {
    std::lock_guard lock(mutex_);
    SQLite::Transaction t(*db_);
    if (!claimRequest(gid, reqId)) {
        return Purchase::kRepeated;
    }
    Purchase p = debit(gid, price);
    if (p != Purchase::kDone) {
        return p;
    }
    SQLite::Statement& q = prepared("INSERT INTO horns (gid, room_id, message) VALUES (?, ?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    q.bind(2, roomId);
    q.bind(3, message.data(), static_cast<int>(message.size()));
    q.exec();
    t.commit();
    return Purchase::kDone;
}

std::int64_t Store::giftsReceived(std::int32_t gid) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q =
        prepared("SELECT COALESCE(SUM(count), 0) FROM gift_log WHERE to_gid = ?");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

std::vector<Horn> Store::latestHorns(int limit) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared(
        "SELECT h.id, h.gid, COALESCE(u.nickname, ''), h.room_id, h.message "
        "FROM horns h LEFT JOIN users u ON u.gid = h.gid "
        "ORDER BY h.id DESC LIMIT ?");
    ResetOnExit qReset(q);
    q.bind(1, limit);
    std::vector<Horn> out;
    while (q.executeStep()) {
        Horn h;
        h.id = q.getColumn(0).getInt64();
        h.gid = q.getColumn(1).getInt();
        h.nickname = q.getColumn(2).getString();
        h.roomId = q.getColumn(3).getInt();
        auto col = q.getColumn(4);
        h.message.assign(static_cast<const char*>(col.getBlob()),
                         static_cast<std::size_t>(col.getBytes()));
        out.push_back(std::move(h));
    }
    return out;
}

void Store::recordAction(std::int32_t type, std::int32_t gid, std::int32_t toGid,
                         std::int32_t roomId, bool effective) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q = prepared(
        "INSERT INTO actions (type, gid, to_gid, room_id, effective) "
        "VALUES (?, ?, ?, ?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, type);
    q.bind(2, gid);
    q.bind(3, toGid);
    q.bind(4, roomId);
    q.bind(5, effective ? 1 : 0);
    q.exec();
}

void Store::addFavourite(std::int32_t gid, std::int32_t roomId) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q =
        prepared("INSERT OR IGNORE INTO favourites (gid, room_id) VALUES (?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    q.bind(2, roomId);
    q.exec();
}

void Store::addFriend(std::int32_t gid, std::int32_t friendGid) {
    std::lock_guard lock(mutex_);
    SQLite::Statement& q =
        prepared("INSERT OR IGNORE INTO friends (gid, friend_gid) VALUES (?, ?)");
    ResetOnExit qReset(q);
    q.bind(1, gid);
    q.bind(2, friendGid);
    q.exec();
}

}  // namespace web
