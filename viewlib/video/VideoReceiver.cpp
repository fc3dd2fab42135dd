/*
 * Sorts incoming video fragments into one window per slot and passes on what the windows let go.
 * onPacket files a fragment and may ask its sender for missing ones; drain then empties the
 * windows in slot order. Both use the same windows, so they belong on one thread, while the
 * counters are atomic and can be read from others.
 */
#include "viewlib/video/VideoReceiver.h"

namespace parla::viewlib {

using namespace parla::protocol;

void VideoReceiver::onPacket(std::span<const std::uint8_t> packet, std::int64_t nowMs) {
    // Both headers must be complete before decode reads them; a shorter datagram is dropped
    // without being counted.
    if (packet.size() < kStreamHeaderSize + kVideoFragmentHeaderSize) {
        return;
    }
    VideoFragmentHeader h;
    VideoFragmentHeader::decode(packet.subspan(kStreamHeaderSize), h);
    if (h.slot >= kVideoReceiveSlots) {
        return;
    }
    ReceiveWindow& w = windows_[h.slot];
    w.setSender(h.senderSid);
    // Stays -1 unless insert reports a repair, so a repair that took 0 ms still counts.
    std::int64_t repairMs = -1;
    const auto result = w.insert(packet, h.sequence, h.keyRef, nowMs, &repairMs);
    if (result == ReceiveWindow::Insert::kDuplicate) {
        ++duplicates_;
    } else if (result == ReceiveWindow::Insert::kRejected) {
        ++outOfWindow_;
    } else if (repairMs >= 0) {
        const auto ms = static_cast<std::uint64_t>(repairMs);
        ++repairs_;
        repairMsTotal_ += ms;
        if (ms > repairMsMax_.load()) {
            repairMsMax_.store(ms);  // one writer: the StreamReceiver thread
        }
    }
    // The scan also follows a duplicate or rejected fragment, so gaps are still looked for then.
    if (auto missing = w.scan(h.sequence, nowMs)) {
        const auto req = buildStreamControl(PT_RESEND_REQUEST, *missing, h.senderSid);
        ++requests_;
        if (out_.sendControl) {
            out_.sendControl(req);
        }
    }
}

void VideoReceiver::drain(std::int64_t nowMs) {
    for (int slot = 0; slot < kVideoReceiveSlots; ++slot) {
        ReceiveWindow& w = windows_[static_cast<std::size_t>(slot)];
        for (;;) {
            std::size_t length = 0;
            std::uint16_t skipped = 0;
            // buffer_ is reused for each packet, so the span given to play holds its data only
            // during that call.
            const auto r = w.extract(buffer_, length, skipped, nowMs);
            if (r == ReceiveWindow::Extract::kPacket) {
                if (out_.play) {
                    out_.play(std::span<const std::uint8_t>(buffer_.data(), length)
                                  .subspan(kStreamHeaderSize));
                }
            } else if (r == ReceiveWindow::Extract::kSkip) {
                // The loop goes on after a skip, so packets the window can now release follow in
                // the same drain.
                const auto resume =
                    buildStreamControl(PT_VIDEO_RESUME, static_cast<std::uint16_t>(slot), skipped);
                ++resumes_;
                if (out_.sendControl) {
                    out_.sendControl(resume);
                }
            } else {
                break;
            }
        }
    }
}

}  // namespace parla::viewlib
