// The room servers of the service in the database: who is there (registered by
// its heartbeats), which room each room server serves, and the member counts
// each one reports. Shared by every back end on the same database, so any of
// them answers a room check with the same server.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/src/Database.h"

namespace parla::web {

struct RoomServer {
    std::int32_t serverId = 0;
    std::string host;  // the address clients are sent to
    std::int32_t port = 0;
    std::string internalHost;       // where the back end reaches its internal endpoint
    std::int32_t internalPort = 0;  // 0: none
    std::int32_t capacity = 0;      // sessions it takes; 0: not said
    std::int32_t members = 0;       // sessions by its latest heartbeat
    std::int64_t seenMs = 0;        // wall clock of its latest heartbeat
};

// The columns of a room_servers row named "s", in the order readRoomServer reads them.
inline constexpr const char* kRoomServerColumns =
    "s.server_id, s.host, s.port, s.internal_host, s.internal_port, s.capacity, s.members, "
    "s.seen_ms";
inline constexpr std::size_t kRoomServerColumnCount = 8;
RoomServer readRoomServer(const db::Row& row, std::size_t at = 0);

// One room of a room server's member count report.
struct ServerRoomCount {
    std::int32_t roomId = 0;
    std::int32_t members = 0;
    std::int32_t mic1Gid = 0;  // 0: mic 1 is free
};

class RegistryStore {
  public:
    virtual ~RegistryStore() = default;

    // Registers a server by its host and port, or refreshes its record; its id.
    virtual std::int32_t heartbeat(const RoomServer& server, std::int64_t nowMs) = 0;
    virtual std::optional<RoomServer> server(std::int32_t serverId) = 0;
    // Servers whose latest heartbeat is at liveSinceMs or later, by id.
    virtual std::vector<RoomServer> liveServers(std::int64_t liveSinceMs) = 0;
    // The room's server: the one it is assigned to while that one is live; otherwise a live one
    // (not full first, then the fewest rooms for its capacity) becomes its server. When several
    // back ends assign at once, the first assignment wins and every one answers it. Nothing when
    // no server is live.
    virtual std::optional<RoomServer> assign(std::int32_t roomId, std::int64_t nowMs,
                                             std::int64_t liveSinceMs) = 0;
    // The digest of the key that names the server from now on (a new registration of it).
    virtual void setServerKey(std::int32_t serverId, const std::string& keyDigest) = 0;
    // Whether keyDigest is that of the server's current key; never for an empty digest.
    virtual bool serverKeyMatches(std::int32_t serverId, const std::string& keyDigest) = 0;
    // The room's server while it is live; nothing when it has none or that one is gone.
    virtual std::optional<RoomServer> liveServerOf(std::int32_t roomId,
                                                   std::int64_t liveSinceMs) = 0;
    // The room's server once serverId asked to serve it: the room's own while that one is live
    // (or is serverId), else serverId, to which the room is assigned then. Nothing when serverId
    // is not registered.
    virtual std::optional<RoomServer> claim(std::int32_t roomId, std::int32_t serverId,
                                            std::int64_t nowMs, std::int64_t liveSinceMs) = 0;
    // Rooms the server reported members in that another live server serves now (the server was
    // taken for gone and its rooms moved on).
    virtual std::vector<std::int32_t> roomsServedElsewhere(std::int32_t serverId,
                                                           std::int64_t liveSinceMs) = 0;
    // Replaces what the server reported before.
    virtual void replaceCounts(std::int32_t serverId,
                               const std::vector<ServerRoomCount>& counts) = 0;
    // Members of each room summed over the live servers' reports (mic 1 from any of them).
    virtual std::vector<ServerRoomCount> counts(std::int64_t liveSinceMs) = 0;
};

// The registry in the service's database (the store's tables, see Schema.cpp).
std::unique_ptr<RegistryStore> openRegistry(db::Database& database);

}  // namespace parla::web
