// Keeps this room server registered with the web back end: a heartbeat with its
// public address, ports, capacity and sessions every period, on a thread of its
// own. The back end answers the server's id, which its member count reports
// then carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/Worker.h"
#include "server/src/Verifier.h"

namespace parla::server {

// What a heartbeat says about this server.
struct RegistrationInfo {
    std::string host;  // where clients are sent
    int port = 0;
    std::string internalHost;
    int internalPort = 0;  // 0: no internal endpoint
    int capacity = 0;
};

// The body of one heartbeat; serverId: the id of the registration so far (0: none).
std::string heartbeatBody(const RegistrationInfo& info, int members, std::int32_t serverId = 0);
// The back end's answer: the server's id (0 when the answer is not a success) and, on a new
// registration, its new key (empty: the key so far stays).
ServerIdentity::Value parseHeartbeatAnswer(int httpStatus, const std::string& body);
// The rooms of a successful answer's "MOVED": another server serves them now (at most
// kMaxMovedRooms; none when the list is malformed).
std::vector<std::int32_t> parseMovedRooms(const std::string& body);
inline constexpr std::size_t kMaxMovedRooms = 10000;

class Registration {
  public:
    // identity: set from the back end's answers; outlives the registration. moved: called on
    // the heartbeat thread with the rooms another server serves now.
    using Moved = std::function<void(std::vector<std::int32_t>)>;
    Registration(HttpUrl url, std::string secret, RegistrationInfo info, int periodMs,
                 int timeoutMs, ServerIdentity& identity, platform::Log& log, Moved moved = {});
    ~Registration();  // stops the heartbeats
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Thread-safe: the sessions the next heartbeat reports.
    void setMembers(int members) { members_.store(members, std::memory_order_relaxed); }
    // Thread-safe: the id the back end gave, 0 before its first answer.
    std::int32_t serverId() const { return identity_.get().id; }

  private:
    void run();
    void beat();

    const HttpUrl url_;
    const std::string secret_;
    const RegistrationInfo info_;
    const int periodMs_;
    const int timeoutMs_;
    ServerIdentity& identity_;
    platform::Log& log_;
    const Moved moved_;
    std::atomic<int> members_{0};
    std::int64_t lastErrorLogMs_ = -1;  // heartbeat thread only
    bool failing_ = false;              // heartbeat thread only
    platform::Worker thread_;           // last: started once the rest exists
};

}  // namespace parla::server
