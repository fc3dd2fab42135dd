// A relay between one client and the room server that loses datagrams on
// their way to the client: the control connection is passed through (with
// STREAMPORT of MSG_SESSION_INFO pointed at the relay), the stream channel
// goes through a UDP socket pair that drops server-to-client datagrams at
// random with the given probability, and may hold every stream datagram (both
// ways) for a fixed delay, as a slow link would, and each server-to-client one
// for a further random 0..jitterMs (so they may also arrive out of order).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace parla::viewlib::test {

class LossyRelay {
  public:
    LossyRelay(int serverPort, double lossToClient, std::uint32_t seed = 1, int delayMs = 0,
               int jitterMs = 0);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    // The control port the client logs in to; 0 when the relay could not start.
    int port() const { return port_; }
    std::uint64_t passedToClient() const { return passed_.load(); }
    std::uint64_t droppedToClient() const { return dropped_.load(); }

  private:
    void runControl();
    void runStream(int serverStreamPort);

    const int serverPort_;
    const double loss_;
    const std::uint32_t seed_;
    const int delayMs_;
    const int jitterMs_;
    int listener_ = -1;
    int port_ = 0;
    int clientUdp_ = -1;  // faces the client
    int serverUdp_ = -1;  // faces the server
    int clientUdpPort_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> passed_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::thread control_;
    std::thread stream_;
};

}  // namespace parla::viewlib::test
