// The network side of the room server: one Asio I/O thread that accepts
// control connections, reads and writes their frames, owns each session's
// stream socket, runs the hub's timers and hands logins to the verifier.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "server/src/Config.h"
#include "server/src/Hub.h"
#include "server/src/InternalEndpoint.h"
#include "server/src/Registration.h"
#include "server/src/Verifier.h"
#include "server/src/VideoRepairHistory.h"

namespace parla::server {

class Connection;

class Server final : public HubOutput {
  public:
    Server(ServerConfig config, platform::Log& log);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the control port and prepares the timers. False with a reason on failure.
    bool start(std::string& error);
    int port() const { return port_; }
    // The internal endpoint's port; 0 without one.
    int internalPort() const { return internalPort_; }
    // Serves until stop(); call on the thread that is to be the I/O thread.
    void run();
    // Thread-safe.
    void stop();

    // HubOutput (I/O thread).
    void send(std::span<const Sid> to, const Message& msg) override;
    void close(Sid sid) override;
    int openStream(Sid sid) override;
    void verify(Sid sid, std::int32_t gid, std::int32_t roomId, const std::string& addr,
                const std::string& ticket) override;
    void confirmConsume(Sid sid, const ConsumeQuery& query) override;

  private:
    friend class Connection;

    void accept();
    // Takes a new control connection in, or closes it at once when over the caps.
    void admitConnection(asio::ip::tcp::socket socket);
    void raiseDescriptorLimit();
    // The internal endpoint and the registration, when configured.
    bool startCluster(std::string& error);
    void scheduleTick();
    // Hands the rooms' member counts to the verifier's workers when due.
    void reportRooms();
    Sid allocateSid();
    std::shared_ptr<Connection> find(Sid sid) const;

    ServerConfig config_;
    platform::Log& log_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer tick_;
    asio::steady_timer acceptRetry_;
    asio::signal_set signals_;
    Hub hub_;
    std::unordered_map<Sid, std::shared_ptr<Connection>> conns_;
    std::int64_t lastAcceptErrorMs_ = -1;
    std::int64_t lastRefusalLogMs_ = -1;
    int port_ = 0;
    int internalPort_ = 0;
    std::optional<HttpUrl> roomsUrl_;  // set when reports are on
    std::int64_t lastReportMs_ = 0;
    bool reported_ = false;
    std::vector<RoomSize> lastSizes_;
    VideoRepairHistory videoHistory_;
    ServerIdentity identity_;                     // from the registration; read by the verifier
    std::unique_ptr<InternalEndpoint> internal_;  // posts into io_; stopped first
    std::unique_ptr<Registration> registration_;  // set when registering
    std::unique_ptr<Verifier> verifier_;          // last: stopped before the rest goes
};

}  // namespace parla::server
