#include "viewlib/session/ControlSender.h"

#include <array>

#include "viewlib/protocol/Messages.h"
#include "viewlib/session/SessionClient.h"

namespace parla::viewlib {

void ControlSender::start() {
    worker_.start("ctl-send", true, [this] { run(); });
}

bool ControlSender::sendFailed(int error) {
    if (!worker_.stopRequested()) {
        session_.log().writef(platform::Log::kError, "Send Error %d", error);
        session_.reportError(ERR_CHANNEL);
    }
    return false;
}

void ControlSender::run() {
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
        sending_.store(true);
        const std::size_t n = ring_.pop(frame);
        // media: with no command waiting, one packet of the VideoTcpQueue goes here.
        if (n == 0) {
            sending_.store(false);
            platform::sleepMs(kIdleSleepMs);
            continue;
        }
        int error = 0;
        const bool ok = channel_.send({frame.data(), n}, &error);
        sending_.store(false);
        if (!ok) {
            sendFailed(error);
            return;
        }
    }
}

}  // namespace parla::viewlib
