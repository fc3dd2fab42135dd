/*
 * Turns encoded units into numbered packets on a worker thread. run waits on the slot and gives
 * each unit to sendUnit, which cuts it up and passes the pieces either to the stream and its
 * history or to the TCP queue. Sequence number and key reference carry over from unit to unit and
 * belong to the sending thread.
 */
#include "viewlib/video/VideoSender.h"

#include <array>
#include <cstring>

#include "protocol/VideoFragment.h"
#include "protocol/Wire.h"

namespace parla::viewlib {

using namespace parla::protocol;

VideoSender::VideoSender(std::int32_t ownSid, int fps, Output output, const platform::Clock& clock)
    : ownSid_(ownSid),
      fps_(fps),
      out_(std::move(output)),
      clock_(clock),
      unit_(std::make_unique<std::uint8_t[]>(SubscriberSlot::kUnitCapacity)) {}

// The thread uses this object's members, so it must have ended before they are destroyed.
VideoSender::~VideoSender() {
    requestStop();
    join();
}

void VideoSender::start() {
    worker_.start(
        "video-send", [this] { run(); }, platform::ThreadPriority::kTimeCritical);
}

void VideoSender::run() {
    const std::span<std::uint8_t> buffer(unit_.get(), SubscriberSlot::kUnitCapacity);
    while (!worker_.stopRequested()) {
        if (slot_ == nullptr) {
            worker_.sleepFor(kWaitMs);
            continue;
        }
        // The bounded wait brings the loop back to the stop check even when no unit arrives; 0
        // means there is nothing to send.
        const std::size_t n = slot_->pop(buffer, std::chrono::milliseconds(kWaitMs));
        if (n > 0) {
            sendUnit(buffer.first(n));
        }
    }
}

int VideoSender::sendUnit(std::span<const std::uint8_t> unit) {
    // The size is compared with the prefix before the subtraction, which would otherwise wrap for
    // a unit under 5 bytes. A discarded unit uses no sequence numbers, so receivers see no gap.
    if (!sending() || unit.size() <= kUnitPrefixSize ||
        unit.size() - kUnitPrefixSize > kMaxUnitPayload) {
        return 0;
    }
    std::uint32_t timestamp = 0;
    std::memcpy(&timestamp, unit.data(), sizeof timestamp);
    const bool key = unit[4] == 1;
    const auto payload = unit.subspan(kUnitPrefixSize);
    if (key) {
        // The key unit's first fragment gets this number, and every fragment up to the next key
        // unit repeats it as its reference.
        keyRef_ = sequence_;
    }
    std::array<std::uint8_t, kMaxVideoPacket> packet;
    int sent = 0;
    // With 1400-byte fragments a payload of 3000 bytes goes out as 1400, 1400 and 200.
    for (std::size_t offset = 0; offset < payload.size(); offset += kMaxFragmentPayload) {
        const std::size_t n = std::min(kMaxFragmentPayload, payload.size() - offset);
        const std::int64_t now = clock_.nowMs();
        StreamHeader sh;
        sh.payloadType = PT_VIDEO;
        sh.sequence = sequence_;
        sh.timestamp = static_cast<std::uint32_t>(now);
        sh.encode(packet.data());
        VideoFragmentHeader fh;
        fh.flags = VideoFragmentHeader::makeFlags(key, fps_);
        fh.unitTimestamp = timestamp;
        fh.sequence = sequence_;
        fh.senderSid = static_cast<std::uint16_t>(ownSid_ & 0xFFFF);
        fh.keyRef = keyRef_;
        // Only the first fragment tells the length of the whole payload, 3000 in that example; the
        // others carry 0.
        fh.payloadLength = offset == 0 ? static_cast<std::uint32_t>(payload.size()) : 0;
        fh.encode(packet.data() + kStreamHeaderSize);
        std::memcpy(packet.data() + kStreamHeaderSize + kVideoFragmentHeaderSize,
                    payload.data() + offset, n);
        const std::span<const std::uint8_t> bytes(packet.data(),
                                                  kStreamHeaderSize + kVideoFragmentHeaderSize + n);
        if (out_.videoOnTcp) {
            if (out_.tcpQueue != nullptr) {
                // The flag is true only for a key unit's first fragment, which is what opens the
                // queue.
                out_.tcpQueue->push(bytes, key && offset == 0, now);
            }
        } else {
            if (out_.stream) {
                out_.stream(bytes);
            }
            if (out_.history != nullptr) {
                out_.history->store(sequence_, bytes, now);
            }
        }
        ++sent;
        packets_.fetch_add(1);
        // The count starts again with each unit: seven packets pause after the third and sixth, a
        // unit of two not at all.
        if (sent % kPauseEvery == 0 && pause) {
            pause(kPauseMs);
        }
        // Wraps from 65535 to 0.
        sequence_ = static_cast<std::uint16_t>(sequence_ + 1);
    }
    units_.fetch_add(1);
    return sent;
}

}  // namespace parla::viewlib
