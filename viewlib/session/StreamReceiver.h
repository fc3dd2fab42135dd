// Reads the stream channel: datagrams of up to 1500 bytes, dispatched by
// payload type. The only reader of the stream channel.
#pragma once

#include <atomic>
#include <cstdint>

#include "viewlib/session/Channel.h"
#include "viewlib/video/VideoReceiver.h"

namespace parla::viewlib {

class SessionClient;

class StreamReceiver {
  public:
    // video: PT_VIDEO is taken (into the receive windows) and resend requests answered.
    StreamReceiver(SessionClient& session, Channel& channel, bool video);

    void start();
    void requestStop() { worker_.requestStop(); }
    bool ended() const { return worker_.ended(); }
    void join() { worker_.join(); }
    std::uint64_t packetsReceived() const { return packets_.load(); }
    const VideoReceiver& video() const { return video_; }

  private:
    void run();

    SessionClient& session_;
    Channel& channel_;
    const bool videoOn_;
    VideoReceiver video_;
    std::atomic<std::uint64_t> packets_{0};
    platform::Worker worker_;
};

}  // namespace parla::viewlib
