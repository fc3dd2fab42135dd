// The services behind parla-webd's addresses, free of HTTP: each takes the
// posted body (and what the transport knows) and gives the status and the
// JSON answer. Texts in the answers are Base64 of UTF-8 unless noted.
// Thread-safe: called from the server's request threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "protocol/Codes.h"
#include "web/src/Access.h"
#include "web/src/AdminRights.h"
#include "web/src/Cluster.h"
#include "web/src/Config.h"
#include "web/src/Store.h"

namespace parla::web {

struct Reply {
    int status = 200;
    nlohmann::json body;
};

// Addresses the service hands out, relative to its base address.
namespace paths {
inline constexpr const char* kCheck = "/service/check";
inline constexpr const char* kConsume = "/service/consume";
inline constexpr const char* kPersist = "/service/persist";
inline constexpr const char* kHorns = "/service/horns";
inline constexpr const char* kGifts = "/service/gifts";
inline constexpr const char* kUser = "/service/user";
inline constexpr const char* kVerify = "/internal/verify";
inline constexpr const char* kRoomCounts = "/internal/rooms";
inline constexpr const char* kConsumed = "/internal/consumed";
inline constexpr const char* kLogin = "/lobby/login";
inline constexpr const char* kRooms = "/lobby/rooms";
inline constexpr const char* kLaunch = "/lobby/launch";
inline constexpr const char* kLobbyConfig = "/lobby/config.js";
inline constexpr const char* kHealth = "/health";
inline constexpr const char* kPages = "/pages";
inline constexpr const char* kLobbyPage = "/pages/lobby.html";
inline constexpr const char* kGiftPage = "/pages/gift.html";
inline constexpr const char* kBadgePage = "/pages/badge.html";
inline constexpr const char* kBannerPage = "/pages/banner.html";
inline constexpr const char* kSmallBannerPage = "/pages/smallbanner.html";
inline constexpr const char* kHornPage = "/pages/horn.html";
inline constexpr const char* kPrivatePage = "/pages/prv.html";
inline constexpr const char* kPublicPage = "/pages/pub.html";
inline constexpr const char* kUserDetailPage = "/pages/userdetail.html";
inline constexpr const char* kPersonalPage = "/pages/personal.html";
}  // namespace paths

// Extra demo data (seed-rooms, seed-members).
inline constexpr std::int32_t kFirstSeedRoom = 2001;
inline constexpr std::int32_t kFirstSeedMember = 20001;
inline constexpr const char* kSeedMemberPassword = "member123";

// Persist record types (kAction*) and consume types (kConsume*): protocol/Codes.h.
// A consume's optional request id ("REQID"): 1 to kMaxRequestId letters, digits, "-" or "_".
inline constexpr std::size_t kMaxRequestId = 64;

// Member counts reported by the room server: at most this many rooms in one
// report, and a report older than kRoomCountsValidMs counts as unknown.
inline constexpr std::size_t kMaxReportedRooms = 10000;
inline constexpr std::int64_t kRoomCountsValidMs = 60'000;
inline constexpr std::size_t kMaxRoomCountsBodyBytes = 512 * 1024;

class Service {
  public:
    Service(Store& store, const Config& config, const platform::Clock& clock, platform::Log& log);

    // Several room servers: room checks answer the room's server from the registry, member
    // counts come from every server, horns are passed on. Null (the default): one room server,
    // the room's own record.
    void setCluster(Cluster* cluster) { cluster_ = cluster; }

    // Base of the handed-out addresses, e.g. "http://127.0.0.1:8080".
    void setBaseUrl(std::string base);
    const std::string& baseUrl() const { return base_; }

    Reply check(std::string_view body, const std::string& clientAddr);
    Reply consume(std::string_view body);
    Reply persist(std::string_view body);
    // secret: the request's X-Parla-Secret header, null when absent. Hints are plain text.
    // A registered room server names itself by "SERVERID" and its key (serverKey, the
    // X-Parla-Server-Key header): a room that another live server serves is refused, and one
    // that has no live server becomes the asker's.
    Reply verify(const std::string* secret, const std::string* serverKey, std::string_view body);
    // The room server's member counts ({"ROOMS":[{"ROOMID":..,"MEMBERS":..,"MIC1":..},..]},
    // MIC1 the GID holding mic 1, 0 or absent when free), guarded like verify; replaces the
    // previous report.
    // With "SERVERID" (a registered room server's id, with its key as for verify) the report
    // replaces that server's counts only.
    Reply roomCounts(const std::string* secret, const std::string* serverKey,
                     std::string_view body);
    // A room server's registration and heartbeat from the address source (Cluster::heartbeat),
    // guarded like verify; 404 without a cluster.
    Reply roomServers(const std::string* secret, const std::string* serverKey,
                      const std::string& source, std::string_view body);
    // The room server asks whether a member may send gift or horn room data: {"GID","ROOMID",
    // "TOGID","KIND","TEXT"} (TEXT Base64 of the body as sent). RES 1 uses up the matching
    // entitlement of a successful consume; guarded like verify.
    Reply consumed(const std::string* secret, std::string_view body);
    // Members of a room by the latest fresh report; 0 when unknown.
    std::int32_t membersOf(std::int32_t roomId) const;
    // The key of the room checks' tickets: from the verify secret when the store is shared
    // (every back end checks the others' tickets), else one of this run.
    static std::string ticketKey(Store& store, const Config& config);

    // The X-Parla-Secret check of the internal endpoints: a 403 answer, or nothing when allowed.
    std::optional<Reply> internalGuard(const std::string* secret, const char* what) const;

    Reply login(std::string_view body, const std::string& clientAddr = "");
    Reply rooms();
    Reply launch(std::string_view body);
    Reply horns();
    Reply gifts();
    // A member's public attributes; gidText is the query value as sent.
    Reply userInfo(const std::string& gidText);
    // Script for the lobby page: what its GetClientVersion() answers.
    std::string lobbyConfigScript() const;

    // Creates or resets the demo accounts, rooms, levels and gifts.
    void seed();

  private:
    bool tokenValid(std::int32_t gid, const std::string& token);
    // The password check of a lobby login, bounded in concurrency; an unknown name costs the
    // same as a known one. Nothing when no hashing slot came in time.
    std::optional<bool> passwordMatches(const std::optional<std::pair<User, std::string>>& found,
                                        const std::string& password);
    // Keeps a kicked member out of the room for a while and takes back his tickets.
    void keepOut(std::int32_t gid, std::int32_t roomId);
    std::string absolute(const std::string& url) const;
    // The extra demo rooms and accounts of seed-rooms and seed-members.
    void seedMore(const Room& model);
    nlohmann::json launchRecord(const User& user, const std::string& token, const Room& room) const;

    // A login attempt of key (address or name) within its limit per minute; counted.
    bool attemptAllowed(std::string_view kind, const std::string& key, int perMinute,
                        std::int64_t nowMs);

    Store& store_;
    const Config& config_;
    const platform::Clock& clock_;
    platform::Log& log_;
    std::string base_;            // set once before serving
    Cluster* cluster_ = nullptr;  // set once before serving
    // Member counts of the room server's latest report, when fresh.
    std::unordered_map<std::int32_t, RoomCount> freshCounts() const;

    LoginTickets tickets_;
    HashGate hashGate_;
    std::string dummyHash_;  // checked against for names that do not exist
};

}  // namespace parla::web
