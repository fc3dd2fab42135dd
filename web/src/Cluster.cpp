#include "web/src/Cluster.h"

#include <httplib.h>

#include <algorithm>

#include "web/src/RequestBody.h"
#include "web/src/Secrets.h"

namespace parla::web {

namespace {

using nlohmann::json;

constexpr std::int64_t kFailureLogEveryMs = 60'000;
constexpr int kMaxPort = 65535;

ClusterReply bad(const char* hint) {
    return ClusterReply{400, json{{"RES", 0}, {"HINT", hint}}};
}

}  // namespace

bool validServerHost(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostLength) {
        return false;
    }
    for (char c : host) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == ':';
        if (!ok) {
            return false;
        }
    }
    return true;
}

Cluster::Cluster(RegistryStore& store, const platform::Clock& wallClock,
                 std::int64_t serverTimeoutMs, std::string secret, platform::Log& log)
    : store_(store),
      clock_(wallClock),
      timeoutMs_(serverTimeoutMs),
      secret_(std::move(secret)),
      log_(log) {
    thread_.start("webd-horns", [this] { relayLoop(); });
}

Cluster::~Cluster() {
    thread_.stop();
}

void Cluster::setRegisterableHosts(std::string_view commaList) {
    registerableHosts_.clear();
    while (!commaList.empty()) {
        const auto comma = commaList.find(',');
        std::string_view item = commaList.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (!item.empty()) {
            registerableHosts_.emplace_back(item);
        }
        commaList =
            comma == std::string_view::npos ? std::string_view() : commaList.substr(comma + 1);
    }
}

bool Cluster::mayRegister(const std::string& host, const std::string& source) const {
    return host == source || std::find(registerableHosts_.begin(), registerableHosts_.end(),
                                       host) != registerableHosts_.end();
}

ClusterReply Cluster::heartbeat(std::string_view body, const std::string& source,
                                const std::string* serverKey) {
    ParsedBody parsed = parseRequestBody(body, true);
    if (!parsed.ok()) {
        return bad(parsed.error.c_str());
    }
    const json& o = parsed.object;
    auto host = readText(o, "HOST", kMaxHostLength);
    auto port = readInt32(o, "PORT");
    if (!host || !port || !validServerHost(*host) || *port < 1 || *port > kMaxPort) {
        return bad("HOST (a host name or address) and PORT (1-65535) are required");
    }
    RoomServer s;
    s.host = *host;
    s.port = *port;
    s.internalHost = *host;
    if (o.contains("INTERNALHOST")) {
        auto internal = readText(o, "INTERNALHOST", kMaxHostLength);
        if (!internal || !validServerHost(*internal)) {
            return bad("INTERNALHOST must be a host name or address");
        }
        s.internalHost = *internal;
    }
    struct Field {
        const char* key;
        std::int32_t* value;
        std::int32_t max;
    };
    const Field fields[] = {{"INTERNALPORT", &s.internalPort, kMaxPort},
                            {"CAPACITY", &s.capacity, 1'000'000},
                            {"MEMBERS", &s.members, 1'000'000}};
    for (const Field& f : fields) {
        if (!o.contains(f.key)) {
            continue;
        }
        auto v = readInt32(o, f.key);
        if (!v || *v < 0 || *v > f.max) {
            return bad("INTERNALPORT, CAPACITY and MEMBERS are numbers in range");
        }
        *f.value = *v;
    }
    std::int32_t claimedId = 0;
    if (o.contains("SERVERID")) {
        auto v = readInt32(o, "SERVERID");
        if (!v || *v < 1) {
            return bad("SERVERID is a server id");
        }
        claimedId = *v;
    }
    // Whoever holds the secret could otherwise send the service's clients, and its horn
    // notices, to any address.
    if (!mayRegister(s.host, source) || !mayRegister(s.internalHost, source)) {
        log_.writef(platform::Log::kWarn,
                    "room server registration from %s refused: %s:%d (internal %s) is not its "
                    "address and not in room-server-hosts",
                    source.c_str(), s.host.c_str(), s.port, s.internalHost.c_str());
        return ClusterReply{
            403, json{{"RES", 0},
                      {"HINT",
                       "HOST and INTERNALHOST must be the address the heartbeat comes from, or "
                       "be listed in the back end's room-server-hosts"}}};
    }
    const std::int64_t now = clock_.nowMs();
    const std::int32_t id = store_.heartbeat(s, now);
    json reply = {{"RES", 1}, {"SERVERID", id}, {"TIMEOUTMS", timeoutMs_}};
    if (claimedId == id && knows(id, serverKey)) {
        // Back after it was taken for gone: the rooms that moved on meanwhile are not its own.
        auto moved = store_.roomsServedElsewhere(id, liveSinceMs());
        if (!moved.empty()) {
            log_.writef(platform::Log::kInfo,
                        "room server %d still has members in %zu room(s) now served elsewhere", id,
                        moved.size());
            reply["MOVED"] = moved;
        }
    } else {
        // A new registration (or the server restarted): a new key names it from now on.
        const std::string key = newToken();
        store_.setServerKey(id, tokenDigest(key));
        reply["SERVERKEY"] = key;
        log_.writef(platform::Log::kInfo,
                    "room server %d registered from %s: %s:%d (internal %s:%d)", id, source.c_str(),
                    s.host.c_str(), s.port, s.internalHost.c_str(), s.internalPort);
    }
    return ClusterReply{200, std::move(reply)};
}

bool Cluster::knows(std::int32_t serverId, const std::string* serverKey) {
    return serverKey != nullptr && serverId > 0 &&
           store_.serverKeyMatches(serverId, tokenDigest(*serverKey));
}

bool Cluster::mayServe(std::int32_t roomId, std::int32_t serverId) {
    const std::int64_t now = clock_.nowMs();
    if (serverId == 0) {
        return !store_.liveServerOf(roomId, now - timeoutMs_);
    }
    auto holder = store_.claim(roomId, serverId, now, now - timeoutMs_);
    return holder && holder->serverId == serverId;
}

std::optional<RoomServer> Cluster::serverFor(std::int32_t roomId) {
    const std::int64_t now = clock_.nowMs();
    return store_.assign(roomId, now, now - timeoutMs_);
}

std::optional<RoomServer> Cluster::serverFor(std::int32_t roomId,
                                             const std::optional<RoomServer>& assigned,
                                             bool anyServerLive) {
    const std::int64_t now = clock_.nowMs();
    if (assigned && assigned->seenMs >= now - timeoutMs_) {
        return assigned;
    }
    if (!anyServerLive) {
        return std::nullopt;
    }
    return store_.assign(roomId, now, now - timeoutMs_);
}

bool Cluster::reportCounts(std::int32_t serverId, const std::vector<ServerRoomCount>& counts) {
    if (!store_.server(serverId)) {
        return false;
    }
    store_.replaceCounts(serverId, counts);
    return true;
}

std::unordered_map<std::int32_t, ServerRoomCount> Cluster::counts() {
    std::unordered_map<std::int32_t, ServerRoomCount> out;
    for (const ServerRoomCount& c : store_.counts(liveSinceMs())) {
        out[c.roomId] = c;
    }
    return out;
}

void Cluster::hornPublished(std::int32_t gid, std::int32_t roomId) {
    {
        std::lock_guard lock(mutex_);
        if (horns_.size() >= kMaxQueuedHorns) {
            log_.writef(platform::Log::kWarn, "horn of GID %d not passed on: too many waiting",
                        gid);
            return;
        }
        horns_.push_back(json{{"GID", gid}, {"ROOMID", roomId}}.dump());
    }
    thread_.notify();
}

std::uint64_t Cluster::hornsRelayed() const {
    std::lock_guard lock(mutex_);
    return relayed_;
}

void Cluster::relayLoop() {
    for (;;) {
        std::string body;
        {
            std::unique_lock lock(mutex_);
            if (!thread_.wait(lock, [this] { return !horns_.empty(); }) ||
                thread_.stopRequested()) {
                return;
            }
            body = std::move(horns_.front());
            horns_.pop_front();
        }
        try {
            // All at once: a server that does not answer holds up none of the others.
            std::vector<std::thread> posts;
            for (const RoomServer& s : store_.liveServers(liveSinceMs())) {
                if (s.internalPort > 0) {
                    posts.emplace_back([this, s, &body] { postHorn(s, body); });
                }
            }
            for (std::thread& t : posts) {
                t.join();
            }
        } catch (const std::exception& e) {
            log_.writef(platform::Log::kError, "horn not passed on: %s", e.what());
        }
        std::lock_guard lock(mutex_);
        ++relayed_;
    }
}

void Cluster::postHorn(const RoomServer& server, const std::string& body) {
    httplib::Client client(server.internalHost, server.internalPort);
    const auto timeout = std::chrono::milliseconds(kHornPostTimeoutMs);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    httplib::Headers headers;
    if (!secret_.empty()) {
        headers.emplace("X-Parla-Secret", secret_);
    }
    auto res = client.Post(paths::kRoomServerHorn, headers, body, "application/json");
    std::string error;
    if (!res) {
        error = "not reached: " + httplib::to_string(res.error());
    } else if (res->status != 200) {
        error = "HTTP status " + std::to_string(res->status);
    }
    if (error.empty()) {
        return;
    }
    const std::int64_t now = clock_.nowMs();
    std::lock_guard lock(failureMutex_);
    auto [it, fresh] = lastFailureLogMs_.try_emplace(server.serverId, now);
    if (fresh || now - it->second >= kFailureLogEveryMs) {
        it->second = now;
        log_.writef(platform::Log::kWarn, "horn to room server %d (%s:%d) failed: %s",
                    server.serverId, server.internalHost.c_str(), server.internalPort,
                    error.c_str());
    }
}

}  // namespace parla::web
