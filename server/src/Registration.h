// Keeps this room server registered with the web back end: a heartbeat with its
// public address, ports, capacity and sessions every period, on a thread of its
// own. The back end answers the server's id, which its member count reports
// then carry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Log.h"
#include "server/src/Verifier.h"

namespace roomd {

// What a heartbeat says about this server.
struct RegistrationInfo {
    std::string host;  // where clients are sent
    int port = 0;
    std::string internalHost;
    int internalPort = 0;  // 0: no internal endpoint
    int capacity = 0;
};

// The body of one heartbeat.
std::string heartbeatBody(const RegistrationInfo& info, int members);
// The server id of the back end's answer; 0 when the answer is not a success.
std::int32_t parseHeartbeatAnswer(int httpStatus, const std::string& body);

class Registration {
  public:
    Registration(HttpUrl url, std::string secret, RegistrationInfo info, int periodMs,
                 int timeoutMs, platform::Log& log);
    ~Registration();  // stops the heartbeats
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Thread-safe: the sessions the next heartbeat reports.
    void setMembers(int members) { members_.store(members, std::memory_order_relaxed); }
    // Thread-safe: the id the back end gave, 0 before its first answer.
    std::int32_t serverId() const { return serverId_.load(std::memory_order_acquire); }

  private:
    void run();
    void beat();

    const HttpUrl url_;
    const std::string secret_;
    const RegistrationInfo info_;
    const int periodMs_;
    const int timeoutMs_;
    platform::Log& log_;
    std::atomic<int> members_{0};
    std::atomic<std::int32_t> serverId_{0};
    std::int64_t lastErrorLogMs_ = -1;  // heartbeat thread only
    bool failing_ = false;              // heartbeat thread only
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace roomd
