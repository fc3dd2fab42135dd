// Test helpers: the real parla-roomd process with a generated config, a raw
// protocol client over a blocking socket, and a small stand-in for the web
// back end's verification endpoint.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Messages.h"
#include "testsupport/TempDir.h"

namespace parla::server::test {

namespace proto = parla::protocol;

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
    return testsupport::readFile(path).value_or("");
}

// Polls cond every 10 ms until it holds or timeoutMs pass.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 10000);

class RoomdProcess {
  public:
    ~RoomdProcess();
    // Writes the config lines (plus port 0, port file and log file) and starts the server.
    bool start(const std::vector<std::string>& configLines,
               const std::vector<std::string>& extraArgs = {});
    void stop();
    int port() const { return port_; }
    std::string log() const { return readFile(dir_ + "/roomd.log"); }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    bool running();

  private:
    std::unique_ptr<testsupport::TempDir> tmp_;
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

proto::MemberTail tailFor(int n);

class RawClient {
  public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // receiveBuffer > 0: a small kernel receive buffer (SO_RCVBUF) for tests of slow readers.
    // fromAddr: the loopback source address (to appear as another client).
    bool connect(int port, int receiveBuffer = 0, const char* fromAddr = nullptr);
    void close();
    // Closes with a reset (SO_LINGER 0) instead of an orderly end.
    void resetOnClose();
    // Ends both directions (safe while another thread is blocked in a send).
    void shutdownBoth();
    bool sendMessage(const proto::Message& msg);
    bool sendBytes(const void* data, std::size_t size);

    // The next message, waiting at most timeoutMs; nothing on time-out or when closed.
    std::optional<proto::Message> next(int timeoutMs = 10000);
    // Skips messages until one of type T that satisfies pred arrives.
    template <class T>
    std::optional<T> waitFor(const std::function<bool(const T&)>& pred = nullptr,
                             int timeoutMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                return std::nullopt;
            }
            auto m = next(static_cast<int>(left));
            if (!m) {
                return std::nullopt;
            }
            if (const T* t = std::get_if<T>(&*m); t != nullptr && (!pred || pred(*t))) {
                return *t;
            }
        }
    }
    // True once the server has closed the connection (messages before that are skipped).
    bool waitClosed(int timeoutMs = 10000);
    bool closed() const { return closed_; }

    // Sends MSG_LOGIN; returns the SESSION_INFO, or nothing (then ack holds a refusal if one came).
    std::optional<proto::SessionInfo> login(std::int32_t roomId, std::int32_t gid,
                                            std::int32_t level = 0,
                                            const std::string& roomPara = "300;300;300",
                                            proto::LoginAck* ack = nullptr,
                                            std::int32_t protocol = proto::kProtocolVersion,
                                            const std::string& ticket = "ticket-of-the-test");
    std::int32_t sid() const { return sid_; }
    int streamPort() const { return streamPort_; }

    // The stream socket: bound on loopback, talking to the session's stream port.
    bool openStream();
    bool sendStream(const void* data, std::size_t size);
    // One datagram, or nothing after timeoutMs.
    std::optional<std::vector<std::uint8_t>> recvStream(int timeoutMs = 10000);

  private:
    int fd_ = -1;
    int udp_ = -1;
    bool closed_ = false;
    proto::FrameReader reader_;
    std::int32_t sid_ = 0;
    int streamPort_ = 0;
};

// Answers POST /internal/verify like the web back end: 403 without the right
// secret, otherwise RES 1 with the level configured for the GID, or RES 0; and
// POST /internal/consumed as set by confirmConsumes().
class FakeBackEnd {
  public:
    explicit FakeBackEnd(std::string secret);
    ~FakeBackEnd();
    int port() const { return port_; }
    std::string url() const;
    void allow(std::int32_t gid, int level, int role = 0);
    // POST /internal/consumed: RES 1 for every gift or horn message when yes (default no).
    void confirmConsumes(bool yes);
    // The KIND of each consume confirmation asked for, in order.
    std::vector<std::string> consumeKinds() const;
    // Delays each answer (to show that a slow back end does not hold up others).
    void setDelayMs(int ms);
    struct Request {
        std::int32_t gid = 0, roomId = 0;
        std::string addr, secret, ticket;
    };
    // The mic durations the answers name for a room (as the back end's room record does).
    void setRoomMics(std::int32_t roomId, std::array<int, 3> mics);
    std::vector<Request> requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace parla::server::test
