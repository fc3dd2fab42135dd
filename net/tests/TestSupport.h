// Loopback peers and daemon processes for the network library tests.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TempDir.h"

namespace parla::net::test {

// The library is initialised once per test program.
void ensureInitialised();

sockaddr_in loopback(int port);
// A TCP socket listening on 127.0.0.1 at a port chosen by the system.
int listenTcp(int& port);
// A UDP socket bound to 127.0.0.1 (port 0: chosen by the system).
int bindUdp(int& port);
// Waits up to timeoutMs for a connection; -1 when none came.
int acceptWithin(int listener, int timeoutMs);
// Waits up to timeoutMs for fd to become readable.
bool readableWithin(int fd, int timeoutMs);
bool sendAll(int fd, const void* data, size_t length);
// Reads until length bytes arrived or the peer closed; what arrived.
std::string recvUpTo(int fd, size_t length, int timeoutMs = 10000);
// Reads until the text ends with delimiter, the peer closes or the deadline passes.
std::string recvUntil(int fd, const std::string& delimiter, int timeoutMs = 10000);
// A port that was free a moment ago (for daemons that need a number in their config).
int probeFreeTcpPort();
// Polls until a TCP connect to 127.0.0.1:port succeeds.
bool waitForTcpPort(int port, int timeoutMs);

// Echoes every byte on every accepted connection.
class TcpEchoServer {
  public:
    TcpEchoServer();
    ~TcpEchoServer();
    int port() const { return port_; }

  private:
    void serve();
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

// Sends every datagram back to its sender.
class UdpEchoServer {
  public:
    UdpEchoServer();
    ~UdpEchoServer();
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Accepts one connection and runs a script on it in its own thread (a fake server or proxy).
class ScriptedPeer {
  public:
    explicit ScriptedPeer(std::function<void(int fd)> script);
    ~ScriptedPeer();
    int port() const { return port_; }
    // Waits for the script to finish.
    void join();

  private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A temporary folder the proxy daemons can read after dropping their privileges.
class TempDir : public testsupport::TempDir {
  public:
    TempDir() : testsupport::TempDir("netlane") { openToOthers(); }
};

// A program started in its own process group; the group is ended on destruction.
class Daemon {
  public:
    Daemon() = default;
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    bool start(const std::vector<std::string>& argv, const std::string& logPath);
    void stop();
    bool running() const { return pid_ > 0; }
    // Polls until 127.0.0.1:port accepts; false at the deadline or when the program ended.
    bool waitForTcpPort(int port, int timeoutMs);

  private:
    pid_t pid_ = -1;
};

// NetRecv that cannot hang a test: when nothing came within timeoutMs, the handle is
// closed, which makes the blocked NetRecv return 0.
int recvWithin(int handle, void* buffer, int length, int timeoutMs);

// Finds a program on PATH and in the sbin folders; empty when missing.
std::string findProgram(const std::string& name);

// Creates the system user (when missing) and sets its password. Needs root.
bool ensureSystemUser(const std::string& name, const std::string& password, std::string& why);

}  // namespace parla::net::test
