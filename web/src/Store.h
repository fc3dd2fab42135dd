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
#include "web/src/Registry.h"

namespace parla::web {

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

// A room data message that a successful consume entitles its buyer to send: one "B"
// (small gift) or one "C" and one "E" (big gift) per gift, one "D" per horn. The room
// server asks before it relays such a message; each is used once and lapses after
// kConsumeGrantMs.
inline constexpr std::int64_t kConsumeGrantMs = 120'000;
// Entitlements kept per buyer; the oldest go first.
inline constexpr int kMaxGrantsPerBuyer = 64;

struct ConsumeGrant {
    char kind = 0;            // 'B', 'C', 'E' or 'D'
    std::int32_t roomId = 0;  // the room of a gift; not matched for 'D'
    std::int32_t toGid = 0;   // the addressee of 'B' and 'C'
    std::string text;         // the body of 'B' and 'C', in the service code page
};

// One room of a room server's member count report.
struct RoomCount {
    std::int32_t members = 0;
    std::int32_t mic1Gid = 0;  // 0: mic 1 is free
    std::string mic1Nickname;
};

// A room check is written down at most this often per member, room and address.
inline constexpr std::int64_t kCheckRecordMs = 1000;

// What a room check found.
struct RoomCheck {
    enum Outcome {
        kOk,
        kKeptOut,
        kBadToken,
        kUnknownRoom,
        kUnknownUser,
        kUserBlacklisted,
        kAddrBlacklisted
    };
    Outcome outcome = kBadToken;
    Room room;
    User user;
    Membership membership;
    // The room server the room is assigned to, live or not (kOk only).
    std::optional<RoomServer> assigned;
    // Whether any room server sent a heartbeat at serversLiveSinceMs or later (kOk only).
    bool anyServerLive = false;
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

    // Sessions, room checks, consume entitlements and member counts of an earlier run of a
    // back end that owns its file alone.
    void forgetVolatile();

    std::optional<User> userByGid(std::int32_t gid);
    // The user and the password hash, by login name.
    std::optional<std::pair<User, std::string>> userByName(const std::string& name);
    void upsertUser(const User& user, const std::string& passwordHash);

    void addSession(const std::string& tokenDigest, std::int32_t gid, std::int64_t expiresMs);
    bool sessionValid(const std::string& tokenDigest, std::int32_t gid, std::int64_t nowMs);
    // Drops ended sessions, room checks that no longer back a login, and whatever else has
    // run out (tickets, kick times, login attempt windows, entitlements).
    void purgeExpired(std::int64_t nowMs, std::int64_t checkValidMs);

    // Login attempts of one key (a digest) in its current minute, this one counted.
    int countAttempt(const std::string& keyDigest, std::int64_t nowMs);

    // A kicked member's room checks for the room are refused until untilMs.
    void keepOut(std::int32_t gid, std::int32_t roomId, std::int64_t untilMs);
    // Tickets of the member for the room issued up to nowMs are void.
    void withdrawTickets(std::int32_t gid, std::int32_t roomId, std::int64_t nowMs);
    bool ticketWithdrawn(std::int32_t gid, std::int32_t roomId, std::int64_t issuedMs);
    // Records a ticket as used until keepUntilMs; false when it was used before.
    bool useTicket(const std::string& digest, std::int64_t keepUntilMs);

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

    // The whole room check in one read: a kick, the session, the room, the user, the
    // blacklists and the level; records the check when all pass (at most once per
    // kCheckRecordMs for the same member, room and address).
    // Also reads the room's server assignment (see RoomCheck), so that a check whose room is on
    // a live server asks the database once.
    RoomCheck roomCheck(const std::string& tokenDigest, std::int32_t gid, std::int32_t roomId,
                        const std::string& addr, std::int64_t nowMs,
                        std::int64_t serversLiveSinceMs);
    std::optional<std::int64_t> lastCheckMs(std::int32_t gid, std::int32_t roomId,
                                            const std::string& addr);
    void forgetChecks(std::int32_t gid, std::int32_t roomId);
    // The check of one address only (it has backed its login).
    void forgetCheck(std::int32_t gid, std::int32_t roomId, const std::string& addr);

    std::vector<Gift> gifts();
    std::optional<Gift> gift(std::int32_t giftId);
    void upsertGift(const Gift& gift);
    // Takes `total` from the buyer's balance when it is enough and records the gift for the
    // receiver, with the room data it entitles the buyer to (grants, timed nowMs), in one
    // transaction. A non-empty reqId is the buyer's id of the request: a second purchase with
    // the same id is refused (kRepeated) and charges nothing. balanceAfter: the balance this
    // purchase left.
    Purchase buyGift(std::int32_t gid, std::int32_t toGid, std::int32_t roomId, std::int32_t giftId,
                     std::int32_t count, std::int64_t total, const std::string& reqId = {},
                     const std::vector<ConsumeGrant>& grants = {}, std::int64_t nowMs = 0,
                     std::int64_t* balanceAfter = nullptr);
    Purchase buyHorn(std::int32_t gid, std::int32_t roomId, const std::string& message,
                     std::int64_t price, const std::string& reqId = {},
                     const std::vector<ConsumeGrant>& grants = {}, std::int64_t nowMs = 0,
                     std::int64_t* balanceAfter = nullptr);
    // Uses up the oldest live entitlement of gid that matches; false when none does.
    bool takeGrant(std::int32_t gid, char kind, std::int32_t roomId, std::int32_t toGid,
                   const std::string& text, std::int64_t nowMs);

    // Replaces the member counts by a report (rooms not in it count 0).
    void replaceRoomCounts(const std::unordered_map<std::int32_t, RoomCount>& counts,
                           std::int64_t nowMs);
    // The counts of reports made at sinceMs or later, with the mic 1 holders' nicknames.
    std::unordered_map<std::int32_t, RoomCount> roomCounts(std::int64_t sinceMs);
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
    Purchase charge(db::Session& s, std::int32_t gid, std::int64_t amount, const std::string& reqId,
                    std::int64_t* balanceAfter);
    void addGrants(db::Session& s, std::int32_t gid, const std::vector<ConsumeGrant>& grants,
                   std::int64_t nowMs);

    std::unique_ptr<db::Database> db_;
};

}  // namespace parla::web
