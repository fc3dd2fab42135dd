/*
 * Runs the thread that reads the stream channel and hands each datagram on by payload type: audio
 * and resend requests to the session, video to the receive windows. The thread ends on a stop
 * request or on the first failed read, which it reports unless a stop was asked for. start() must
 * come before join() has anything to wait for.
 */
#include "viewlib/session/StreamReceiver.h"

#include <array>

#include "protocol/Wire.h"
#include "viewlib/session/SessionClient.h"

namespace parla::viewlib {

using namespace parla::protocol;

// Both callbacks capture this, so the receiver must stay at one address while video_ can call
// them.
StreamReceiver::StreamReceiver(SessionClient& session, Channel& channel, bool video)
    : session_(session),
      channel_(channel),
      videoOn_(video),
      video_({[this](std::span<const std::uint8_t> p) { channel_.send(p); },
              [this](std::span<const std::uint8_t> f) { session_.playVideoFragment(f); }}) {}

void StreamReceiver::start() {
    worker_.start(
        "stream-recv", [this] { run(); }, platform::ThreadPriority::kTimeCritical);
}

void StreamReceiver::run() {
    std::array<std::uint8_t, kMaxDatagram> buffer;
    while (!worker_.stopRequested()) {
        int error = 0;
        const int n = channel_.recv(buffer.data(), static_cast<int>(buffer.size()), &error);
        if (n <= 0) {
            if (!worker_.stopRequested()) {
                session_.log().writef(platform::Log::kError, "Recv Error %d", error);
                session_.reportError(ERR_CHANNEL);
            }
            return;
        }
        // Counted before decoding, so malformed datagrams are included.
        packets_.fetch_add(1);
        StreamHeader header;
        if (StreamHeader::decode({buffer.data(), static_cast<std::size_t>(n)}, header) !=
            Error::kNone) {
            continue;
        }
        switch (header.payloadType) {
            case PT_AUDIO:
                // Audio is passed without its stream header, whereas video_ gets the whole
                // datagram.
                session_.onAudioPacket(
                    std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n))
                        .subspan(kStreamHeaderSize));
                break;
            case PT_VIDEO:
                if (videoOn_) {
                    video_.onPacket({buffer.data(), static_cast<std::size_t>(n)},
                                    session_.clock().nowMs());
                }
                break;
            case PT_RESEND_REQUEST:
                session_.resendVideo(header.sequence);
                break;
            default:
                break;  // unknown payload types are dropped silently
        }
        // Runs after audio packets too, so the video windows move on even while no video arrives.
        if (videoOn_) {
            video_.drain(session_.clock().nowMs());
        }
    }
}

}  // namespace parla::viewlib
