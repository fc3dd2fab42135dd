/*
 * Runs the thread that writes queued traffic to the control channel. Each turn sends a heartbeat
 * if one is due, then one command from the ring or, when there is none, one video packet; with
 * neither it sleeps briefly. A failed send is reported and ends the thread. waitDrained() lets
 * another thread wait until the ring is empty and no send is in progress.
 */
#include "viewlib/session/ControlSender.h"

#include <array>
#include <chrono>

#include "protocol/Messages.h"
#include "viewlib/session/SessionClient.h"

namespace parla::viewlib {

void ControlSender::start() {
    worker_.start(
        "ctl-send", [this] { run(); }, platform::ThreadPriority::kTimeCritical);
}

bool ControlSender::sendFailed(int error) {
    if (!worker_.stopRequested()) {
        session_.log().writef(platform::Log::kError, "Send Error %d", error);
        session_.reportError(ERR_CHANNEL);
    }
    return false;
}

// One queued video packet as a complete MSG_VIDEO_PACKET frame; 0 when none waits.
std::size_t ControlSender::popVideo(std::span<std::uint8_t> frame, std::int64_t now) {
    const std::size_t n = videoQueue_.pop(frame.subspan(protocol::kHeaderSize), now);
    if (n == 0) {
        return 0;
    }
    // The header goes in last because the payload length is known after the pop; the payload
    // already lies behind the space left for it.
    protocol::encodeHeader(frame.data(),
                           {protocol::MSG_VIDEO_PACKET, static_cast<std::uint32_t>(n)});
    return protocol::kHeaderSize + n;
}

// Taking the mutex before the notify closes the gap in which waitDrained() has tested its
// condition but does not wait yet; without it that wake-up could be lost.
void ControlSender::progressed() {
    { std::lock_guard lock(progressMutex_); }
    progress_.notify_all();
}

bool ControlSender::waitDrained(int timeoutMs) {
    std::unique_lock lock(progressMutex_);
    progress_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [this] { return drained() || finished_.load() || ended(); });
    return drained();
}

void ControlSender::run() {
    // Its destructor runs on each way out of run(), so a waiter is released also after a failed
    // send.
    struct Finished {
        ControlSender& sender;
        ~Finished() {
            sender.finished_.store(true);
            sender.progressed();
        }
    } finished{*this};
    std::array<std::uint8_t, CommandRing::kPopBuffer> frame;
    bool heartbeatSent = false;
    std::int64_t lastHeartbeat = 0;
    while (!worker_.stopRequested()) {
        const std::int64_t now = clock_.nowMs();
        if (!heartbeatSent || now - lastHeartbeat > kHeartbeatMs) {
            protocol::Frame beat;
            protocol::buildFrame(protocol::Heartbeat{}, beat);
            if (int error = 0; !channel_.send(beat.view(), &error)) {
                sendFailed(error);
                return;
            }
            heartbeatSent = true;
            lastHeartbeat = now;
            heartbeats_.fetch_add(1);
        }
        // Set before the pop: otherwise drained() could see an empty ring while the last frame is
        // still in hand.
        sending_.store(true);
        std::size_t n = ring_.pop(frame);
        if (n == 0) {
            n = popVideo(frame, now);
        }
        if (n == 0) {
            sending_.store(false);
            progressed();
            worker_.sleepFor(kIdleSleepMs);
            continue;
        }
        int error = 0;
        const bool ok = channel_.send({frame.data(), n}, &error);
        sending_.store(false);
        progressed();
        if (!ok) {
            sendFailed(error);
            return;
        }
    }
}

}  // namespace parla::viewlib
