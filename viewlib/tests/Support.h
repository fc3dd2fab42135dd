// Test helpers: an event recorder for the event callback, a scripted fake
// control server and a UDP sink on loopback, and the real room server process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Messages.h"
#include "testsupport/TempDir.h"
#include "viewlib/ClarvoLib.h"

namespace parla::viewlib::test {

constexpr int kDeadlineMs = 10000;

// Collects every event delivered to the callback.
class EventLog {
  public:
    struct Event {
        SessionEvent record;
        std::vector<std::uint8_t> data;
        std::int32_t kind() const { return record.values[0]; }
        std::int32_t operator[](int i) const { return record.values[i]; }
    };

    // The callback to install; user must point to an EventLog.
    static void callback(const SessionEvent* event, const void* data, std::int32_t length,
                         void* user);

    // Waits until pred holds for some recorded event; returns a copy of it.
    std::optional<Event> waitFor(const std::function<bool(const Event&)>& pred,
                                 int timeoutMs = kDeadlineMs);
    std::optional<Event> waitKind(std::int32_t kind, int timeoutMs = kDeadlineMs) {
        return waitFor([kind](const Event& e) { return e.kind() == kind; }, timeoutMs);
    }
    std::size_t count(std::int32_t kind) const;
    std::size_t size() const;
    std::vector<Event> all() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Watches the event callback around a teardown: counts the calls, those that
// came after noteClosed() and whether one was still running then. Each call
// takes a millisecond, so that deliveries overlap a teardown that runs meanwhile.
class CallbackWatch {
  public:
    // The callback to install; user must point to a CallbackWatch.
    static void callback(const SessionEvent* event, const void* data, std::int32_t length,
                         void* user);
    // Call right after the teardown returned.
    void noteClosed();
    int calls() const { return calls_.load(); }
    int late() const { return late_.load(); }
    bool runningAtClose() const { return runningAtClose_.load(); }
    EventLog events;  // every event, as the plain callback records them

  private:
    std::atomic<int> calls_{0};
    std::atomic<int> inside_{0};
    std::atomic<int> late_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> runningAtClose_{false};
};

// Polls cond every 5 ms until it holds or the deadline passes.
bool eventually(const std::function<bool()>& cond, int timeoutMs = kDeadlineMs);

// A one-connection control server on 127.0.0.1 with a run-time port.
class FakeServer {
  public:
    FakeServer();
    ~FakeServer();
    int port() const { return port_; }
    bool accept(int timeoutMs = kDeadlineMs);
    // Whether a connection is waiting to be accepted within the time.
    bool connectionPending(int timeoutMs);
    // The next complete frame from the client, or nothing on time-out or close.
    std::optional<parla::protocol::ParsedFrame> readFrame(int timeoutMs = kDeadlineMs);
    // Reads frames until one of the type arrives.
    std::optional<parla::protocol::ParsedFrame> readUntil(std::uint32_t type,
                                                          int timeoutMs = kDeadlineMs);
    // Exactly n raw bytes from the client; nothing on time-out or close.
    std::optional<std::vector<std::uint8_t>> readBytes(std::size_t n, int timeoutMs = kDeadlineMs);
    // A further connection, kept apart from the current client (the caller
    // owns the descriptor); -1 when none comes in time.
    int acceptOther(int timeoutMs = kDeadlineMs);
    // Raw bytes from the client up to and including end (read one by one, so
    // that no frame behind them is taken); nothing on time-out or close.
    std::optional<std::string> readText(const std::string& end, int timeoutMs = kDeadlineMs);
    bool send(const parla::protocol::Message& message);
    bool sendRaw(const std::vector<std::uint8_t>& bytes);
    // True when the client closed its end within the time (pending frames are discarded).
    bool waitPeerClosed(int timeoutMs = kDeadlineMs);
    void closeClient();
    // Closes with a reset: the client's next send and read fail.
    void resetClient();

  private:
    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
    parla::protocol::FrameReader reader_;
};

// A UDP socket on 127.0.0.1 with a run-time port.
class UdpSink {
  public:
    UdpSink();
    ~UdpSink();
    int port() const { return port_; }
    std::optional<std::vector<std::uint8_t>> recv(int timeoutMs = kDeadlineMs);

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The room server parla-roomd, started with a generated config on a free port.
class RoomdProcess {
  public:
    ~RoomdProcess();
    // False when the program is missing or did not come up.
    bool start(const std::vector<std::string>& extraConfigLines);
    void stop();
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    static std::string programPath();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::unique_ptr<testsupport::TempDir> dir_;
};

// A proxy daemon on loopback with a run-time port: tinyproxy (HTTP CONNECT,
// allowed to reach targetPort only) or danted (SOCKS5 without authentication).
class ProxyProcess {
  public:
    enum class Kind { kHttp, kSocks5 };
    ~ProxyProcess();
    // False when the daemon is missing or did not come up.
    bool start(Kind kind, int targetPort);
    void stop();
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::unique_ptr<testsupport::TempDir> dir_;
};

// Starts a program that ends together with the calling thread (PR_SET_PDEATHSIG).
pid_t spawnDaemon(const std::vector<std::string>& argv);
// SIGTERM, then SIGKILL after a grace period; reaps the process.
void stopDaemon(pid_t& pid);
// A loopback TCP port that was free a moment ago.
int freePort();
// Whether a TCP connection to 127.0.0.1:port succeeds.
bool canConnect(int port);

// The headless client parla-client as a child process: commands go to its
// standard input, its event lines are collected from its standard output.
class ClientProcess {
  public:
    ~ClientProcess();
    static std::string programPath();
    bool start(const std::vector<std::string>& args);
    bool send(const std::string& line);
    // The first line (from the start) that contains every piece; nothing on time-out.
    std::optional<std::string> waitLine(const std::vector<std::string>& pieces,
                                        int timeoutMs = kDeadlineMs);
    // Lines containing every piece so far.
    std::size_t countLines(const std::vector<std::string>& pieces) const;
    std::vector<std::string> lines() const;
    // Sends quit and waits for the exit; returns the exit status (-1 when killed).
    int quit();
    pid_t pid() const { return pid_; }

  private:
    void readLoop();
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// The integer after "name=" in an event line; 0 when absent.
int field(const std::string& line, const std::string& name);

// A LoginRequest for 127.0.0.1:port with a nickname at byte 32 of the member block.
LoginRequest makeRequest(int port, std::int32_t gid, std::int32_t roomId, std::int32_t level,
                         const std::string& nickname, const std::string& roomPara = "300;300;300");

// Room data text of the first fetched message; empty when none.
struct Fetched {
    int length = 0;
    std::string text;
    int from = 0, to = 0, kind = 0;
};

}  // namespace parla::viewlib::test
