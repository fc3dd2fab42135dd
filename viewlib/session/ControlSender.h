// Writes the control channel: a heartbeat every 30 s, then queued commands
// from the CommandRing, then queued video (MSG_VIDEO_PACKET) when no command waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/Clock.h"
#include "viewlib/session/Channel.h"
#include "viewlib/session/CommandRing.h"
#include "viewlib/video/VideoTcpQueue.h"

namespace parla::viewlib {

class SessionClient;

class ControlSender {
  public:
    static constexpr std::int64_t kHeartbeatMs = 30000;
    static constexpr int kIdleSleepMs = 10;

    ControlSender(SessionClient& session, Channel& channel, const platform::Clock& clock)
        : session_(session), channel_(channel), clock_(clock) {}

    void start();
    void requestStop() { worker_.requestStop(); }
    bool ended() const { return worker_.ended(); }
    void join() { worker_.join(); }

    CommandRing& ring() { return ring_; }
    // Video packets for MSG_VIDEO_PACKET frames, sent when no command waits.
    VideoTcpQueue& videoQueue() { return videoQueue_; }
    // Nothing queued and nothing being sent.
    bool drained() const { return ring_.empty() && !sending_.load(); }
    // Ends the idle wait at once (after a push that should go out now).
    void wake() { worker_.wake(); }
    // Waits until drained() or the thread has finished (or never ran), at most timeoutMs;
    // true when drained.
    bool waitDrained(int timeoutMs);
    std::uint64_t heartbeatsSent() const { return heartbeats_.load(); }

  private:
    void run();
    // The "Send Error " line with the system error number, then EVT_ERROR 1001.
    bool sendFailed(int error);
    std::size_t popVideo(std::span<std::uint8_t> frame, std::int64_t now);

    SessionClient& session_;
    Channel& channel_;
    const platform::Clock& clock_;
    CommandRing ring_;
    VideoTcpQueue videoQueue_;
    // Tells waitDrained() that a send ended or the thread finished.
    void progressed();

    std::atomic<bool> sending_{false};
    std::atomic<bool> finished_{false};
    std::mutex progressMutex_;
    std::condition_variable progress_;
    std::atomic<std::uint64_t> heartbeats_{0};
    platform::Worker worker_;
};

}  // namespace parla::viewlib
