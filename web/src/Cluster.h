// Several room servers behind one service: their heartbeats, the room check's
// choice of server, their member counts, and new horns passed on to each of
// them (the back end posts to every live server's internal endpoint).
// Thread-safe; the horn posts run on a thread of their own, one more per server
// while posting.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Worker.h"
#include "web/src/Registry.h"

namespace parla::web {

namespace paths {
inline constexpr const char* kRoomServers = "/internal/servers";
// On the room server: a new horn was published.
inline constexpr const char* kRoomServerHorn = "/internal/horn";
}  // namespace paths

// Room server heartbeats: a server missing them for this long is taken for gone.
inline constexpr std::int64_t kDefaultServerTimeoutMs = 6000;
inline constexpr std::size_t kMaxHostLength = 253;
// A horn post to one room server waits at most this long.
inline constexpr int kHornPostTimeoutMs = 1000;
// Horns waiting to be passed on; more are dropped (the horn pages also refresh by themselves).
inline constexpr std::size_t kMaxQueuedHorns = 256;

// An answer of the internal endpoints: status and JSON.
struct ClusterReply {
    int status = 200;
    nlohmann::json body;
};

// Host names and IP addresses as a heartbeat may give them: letters, digits, ".", "-", ":",
// 1 to kMaxHostLength characters.
bool validServerHost(std::string_view host);

class Cluster {
  public:
    // secret: sent with each horn post to the room servers (X-Parla-Secret); empty: none sent.
    Cluster(RegistryStore& store, const platform::Clock& wallClock, std::int64_t serverTimeoutMs,
            std::string secret, platform::Log& log);
    ~Cluster();  // stops the horn thread; horns not yet passed on are dropped
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // Hosts a room server may register as its HOST or INTERNALHOST from another address
    // (comma-separated: public names, addresses behind NAT); any other host is taken only from
    // a heartbeat that comes from that address. Set once before serving.
    void setRegisterableHosts(std::string_view commaList);

    // POST /internal/servers (the caller checked the secret) from the address source:
    // {"HOST","PORT"[,"INTERNALHOST","INTERNALPORT","CAPACITY","MEMBERS","SERVERID"]}; answers
    // {"RES":1,"SERVERID","TIMEOUTMS"}, and a new "SERVERKEY" unless the heartbeat named its
    // server by SERVERID and that server's key (serverKey, null when absent); then "MOVED" lists
    // the rooms it still has members in that another live server serves now.
    ClusterReply heartbeat(std::string_view body, const std::string& source,
                           const std::string* serverKey);

    // Whether serverKey (null: none) is the current key of the registered server serverId.
    bool knows(std::int32_t serverId, const std::string* serverKey);
    // Whether a room server may take members into the room: the registered server serverId
    // (0: a server that did not register) while the room has no other live server. A registered
    // server becomes the room's server then, so that later checks send members to it.
    bool mayServe(std::int32_t roomId, std::int32_t serverId);

    // The server a room check sends the member to; nothing while no room server is registered
    // and live (the room's own record answers then).
    std::optional<RoomServer> serverFor(std::int32_t roomId);
    // The same, given what the room check read already: the room's assigned server (live or
    // not) and whether any server is live at liveSinceMs(). Asks the database only when the
    // room has to move to another server.
    std::optional<RoomServer> serverFor(std::int32_t roomId,
                                        const std::optional<RoomServer>& assigned,
                                        bool anyServerLive);
    // Servers with a heartbeat at this wall-clock time or later are live.
    std::int64_t liveSinceMs() const { return clock_.nowMs() - timeoutMs_; }

    // A registered server's member counts; false when no server has that id.
    bool reportCounts(std::int32_t serverId, const std::vector<ServerRoomCount>& counts);
    // Members by room over the live servers.
    std::unordered_map<std::int32_t, ServerRoomCount> counts();

    // Tells every live room server with an internal endpoint that a horn was published;
    // returns at once.
    void hornPublished(std::int32_t gid, std::int32_t roomId);
    // Horns passed on so far (each to every live server that was asked), for tests.
    std::uint64_t hornsRelayed() const;

  private:
    bool mayRegister(const std::string& host, const std::string& source) const;
    void relayLoop();
    void postHorn(const RoomServer& server, const std::string& body);

    RegistryStore& store_;
    const platform::Clock& clock_;
    const std::int64_t timeoutMs_;
    const std::string secret_;
    platform::Log& log_;
    std::vector<std::string> registerableHosts_;  // set once before serving

    mutable std::mutex mutex_;
    std::deque<std::string> horns_;  // bodies of the posts; guarded by mutex_
    std::uint64_t relayed_ = 0;      // guarded by mutex_
    // When each server's failure was last logged.
    std::mutex failureMutex_;
    std::unordered_map<std::int32_t, std::int64_t> lastFailureLogMs_;  // guarded by failureMutex_
    platform::Worker thread_;  // last: started once the rest exists
};

}  // namespace parla::web
