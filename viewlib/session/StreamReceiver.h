// Reads the stream channel: datagrams of up to 1500 bytes, dispatched by
// payload type. The only reader of the stream channel.
#pragma once

#include <atomic>
#include <cstdint>

#include "viewlib/session/Channel.h"

namespace parla::viewlib {

class SessionClient;

class StreamReceiver {
  public:
    StreamReceiver(SessionClient& session, Channel& channel)
        : session_(session), channel_(channel) {}

    void start();
    void requestStop() { worker_.requestStop(); }
    bool ended() const { return worker_.ended(); }
    void join() { worker_.join(); }
    std::uint64_t packetsReceived() const { return packets_.load(); }

  private:
    void run();

    SessionClient& session_;
    Channel& channel_;
    std::atomic<std::uint64_t> packets_{0};
    Worker worker_;
};

}  // namespace parla::viewlib
