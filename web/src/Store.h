// The service's data: accounts, login sessions, rooms, levels and roles,
// blacklists, room checks, gifts, horns and user actions, in an SQLite file or
// a PostgreSQL database (see Database.h) that several back ends may share.
// Thread-safe: each call takes a connection of the engine's pool. Every
// statement binds its values as parameters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/src/Database.h"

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
    // Connections at most when none is named.
    static constexpr int kDefaultPoolSize = 8;

    // Opens or creates the database named by location (see db::openDatabase) and brings
    // its tables to this program's version. Throws db::Error.
    explicit Store(const std::string& location, int poolSize = kDefaultPoolSize);
    explicit Store(std::unique_ptr<db::Database> database);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    db::Database& database() { return *db_; }

    // Sessions and room checks of an earlier run of a back end that owns its file alone.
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

    // The whole room check: the session, the room, the user, the blacklists and the
    // level; records the check when all pass.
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
    std::optional<User> readUser(db::Session& s, std::int32_t gid);
    Membership readMembership(db::Session& s, std::int32_t roomId, std::int32_t gid);
    // The charge and its request id, inside a write transaction; kDone when both hold.
    Purchase charge(db::Session& s, std::int32_t gid, std::int64_t amount,
                    const std::string& reqId);

    std::unique_ptr<db::Database> db_;
};

}  // namespace web
