// The service's data in one SQLite file: accounts, login sessions, rooms,
// levels and roles, blacklists, room checks, gifts, horns and user actions.
// Thread-safe: one connection, every call under mutex_. Every statement binds
// its values as parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace web {

struct User {
    std::int32_t gid = 0;
    std::string name;
    std::int32_t nickGid = 0;
    std::string nickname;  // UTF-8
    std::int32_t vip = 0;
    std::int32_t icon = 0;
    std::int32_t badge = 0;
    std::int32_t title = 0;
    std::int64_t balance = 0;
};

struct Room {
    std::int32_t roomId = 0;
    std::string name;  // UTF-8
    std::int32_t serverId = 1;
    std::string serverIp;
    std::int32_t serverPort = 0;
    std::int32_t v1 = 300, v2 = 300, v3 = 300;
    std::int32_t bitRate = 0;
    std::string welcome;  // UTF-8
    std::string bannerUrl;
    std::string smallBannerUrl;
};

struct Membership {
    std::int32_t level = 0;
    std::int32_t role = 0;
};

struct Gift {
    std::int32_t giftId = 0;
    std::string name;  // UTF-8
    std::int32_t price = 0;
    std::int32_t level = 0;
    std::string kind;  // "S" small, "B" big
    std::int32_t image = 1;
};

struct Horn {
    std::int64_t id = 0;
    std::int32_t gid = 0;
    std::string nickname;
    std::int32_t roomId = 0;
    std::string message;  // the bytes as the client sent them (its code page)
};

// kRepeated: the buyer's request id was used before; nothing was charged this time.
enum class Purchase { kDone, kNoBalance, kUnknownUser, kRepeated };

// What a room check found.
struct RoomCheck {
    enum Outcome { kOk, kBadToken, kUnknownRoom, kUnknownUser, kUserBlacklisted, kAddrBlacklisted };
    Outcome outcome = kBadToken;
    Room room;
    User user;
    Membership membership;
};

class Store {
  public:
    // Opens or creates the database and its tables. Throws SQLite::Exception.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Sessions and room checks are timed by a monotonic clock whose origin
    // belongs to one process run: forget those of earlier runs.
    void forgetVolatile();

    std::optional<User> userByGid(std::int32_t gid);
    // The user and the password hash, by login name.
    std::optional<std::pair<User, std::string>> userByName(const std::string& name);
    void upsertUser(const User& user, const std::string& passwordHash);

    void addSession(const std::string& tokenDigest, std::int32_t gid, std::int64_t expiresMs);
    bool sessionValid(const std::string& tokenDigest, std::int32_t gid, std::int64_t nowMs);
    // Drops ended sessions and room checks that no longer back a login.
    void purgeExpired(std::int64_t nowMs, std::int64_t checkValidMs);

    std::optional<Room> room(std::int32_t roomId);
    std::vector<Room> rooms();
    void upsertRoom(const Room& room);
    Membership membership(std::int32_t roomId, std::int32_t gid);
    void setMembership(std::int32_t roomId, std::int32_t gid, Membership m);

    bool userBlacklisted(std::int32_t roomId, std::int32_t gid);
    bool addressBlacklisted(std::int32_t roomId, const std::string& addr);
    // Puts the member, and the address of its latest room check when known,
    // on the room's blacklist.
    void blacklist(std::int32_t roomId, std::int32_t gid, std::int32_t byGid);
    void clearBlacklist(std::int32_t roomId);

    // The whole room check under one lock: the session, the room, the user,
    // the blacklists and the level; records the check when all pass.
    RoomCheck roomCheck(const std::string& tokenDigest, std::int32_t gid, std::int32_t roomId,
                        const std::string& addr, std::int64_t nowMs);
    std::optional<std::int64_t> lastCheckMs(std::int32_t gid, std::int32_t roomId,
                                            const std::string& addr);
    void forgetChecks(std::int32_t gid, std::int32_t roomId);
    // The check of one address only (it has backed its login).
    void forgetCheck(std::int32_t gid, std::int32_t roomId, const std::string& addr);

    std::vector<Gift> gifts();
    std::optional<Gift> gift(std::int32_t giftId);
    void upsertGift(const Gift& gift);
    // Takes `total` from the buyer's balance when it is enough and records the gift for the
    // receiver, in one transaction. A non-empty reqId is the buyer's id of the request: a second
    // purchase with the same id is refused (kRepeated) and charges nothing.
    Purchase buyGift(std::int32_t gid, std::int32_t toGid, std::int32_t roomId, std::int32_t giftId,
                     std::int32_t count, std::int64_t total, const std::string& reqId = {});
    Purchase buyHorn(std::int32_t gid, std::int32_t roomId, const std::string& message,
                     std::int64_t price, const std::string& reqId = {});
    // Gifts a member received, counted one by one.
    std::int64_t giftsReceived(std::int32_t gid);
    std::vector<Horn> latestHorns(int limit);

    void recordAction(std::int32_t type, std::int32_t gid, std::int32_t toGid, std::int32_t roomId,
                      bool effective);
    void addFavourite(std::int32_t gid, std::int32_t roomId);
    void addFriend(std::int32_t gid, std::int32_t friendGid);

  private:
    void createTables();
    // The cached statement for sql, reset; mutex_ held.
    SQLite::Statement& prepared(const std::string& sql);
    // The same queries without taking mutex_.
    bool sessionValidLocked(const std::string& tokenDigest, std::int32_t gid, std::int64_t nowMs);
    std::optional<User> userLocked(std::int32_t gid);
    std::optional<Room> roomLocked(std::int32_t roomId);
    Membership membershipLocked(std::int32_t roomId, std::int32_t gid);
    bool userBlacklistedLocked(std::int32_t roomId, std::int32_t gid);
    bool addressBlacklistedLocked(std::int32_t roomId, const std::string& addr);
    void recordCheckLocked(std::int32_t gid, std::int32_t roomId, const std::string& addr,
                           std::int64_t nowMs);
    // Takes amount from gid's balance when it is enough; mutex_ held, in a transaction.
    Purchase debit(std::int32_t gid, std::int64_t amount);
    // Claims gid's request id; false when it was claimed before. mutex_ held, in a transaction.
    bool claimRequest(std::int32_t gid, const std::string& reqId);

    std::mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;  // guarded by mutex_
    // Prepared statements by their SQL, destroyed before db_; guarded by mutex_.
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

}  // namespace web
