/*
 * Joins fragments into a unit in one buffer that is reused for each unit. put() checks the
 * sequence, begin() takes the announced length from a first fragment, and append() copies data
 * until that length is reached. assembling_ stays set after a complete unit, so that the next
 * unit, key or not, can follow directly in sequence.
 */
#include "viewlib/video/VideoAssembler.h"

#include <cstring>

#include "platform/Debug.h"

namespace parla::viewlib {

using protocol::kVideoFragmentHeaderSize;
using protocol::VideoFragmentHeader;

VideoAssembler::VideoAssembler() : buffer_(std::make_unique<std::uint8_t[]>(kUnitCapacity)) {}

void VideoAssembler::reset() {
    assembling_ = false;
    complete_ = false;
    expected_ = 0;
    received_ = 0;
}

VideoAssembler::Result VideoAssembler::put(std::span<const std::uint8_t> fragment,
                                           std::int64_t nowMs) {
    VideoFragmentHeader h;
    if (!VideoFragmentHeader::decode(fragment, h)) {
        return Result::kNone;
    }
    const auto data = fragment.subspan(kVideoFragmentHeaderSize);
    if (assembling_) {
        // The cast makes 0 the successor of 65535. After the reset only the first fragment of a
        // key unit can start again.
        if (h.sequence != static_cast<std::uint16_t>(lastSequence_ + 1)) {
            reset();
            return Result::kGap;
        }
        // A nonzero payloadLength marks a unit's first fragment; continuations carry 0.
        if (h.payloadLength != 0) {
            return begin(h, data, nowMs);
        }
        if (complete_) {
            reset();  // a continuation after a complete unit
            return Result::kGap;
        }
        lastSequence_ = h.sequence;
        return append(data, nowMs);
    }
    if (h.key() && h.payloadLength > 0) {
        return begin(h, data, nowMs);
    }
    return Result::kNone;
}

VideoAssembler::Result VideoAssembler::begin(const VideoFragmentHeader& h,
                                             std::span<const std::uint8_t> data,
                                             std::int64_t nowMs) {
    // append() checks only against expected_, so this limit is what keeps its copies inside
    // buffer_; kMaxUnitPayload must not exceed kUnitCapacity.
    if (h.payloadLength > protocol::kMaxUnitPayload) {
        platform::debugOutput("Video Packet Too Big.\n");
        reset();
        return Result::kTooBig;
    }
    assembling_ = true;
    complete_ = false;
    first_ = h;
    expected_ = h.payloadLength;
    received_ = 0;
    lastSequence_ = h.sequence;
    return append(data, nowMs);
}

VideoAssembler::Result VideoAssembler::append(std::span<const std::uint8_t> data,
                                              std::int64_t nowMs) {
    // received_ never passes expected_, so the unsigned difference cannot wrap. With 3000
    // announced and 1400 received, 1600 more bytes complete the unit and 1601 end it.
    if (data.size() > expected_ - received_) {
        reset();  // more bytes than the unit announced
        return Result::kGap;
    }
    std::memcpy(buffer_.get() + received_, data.data(), data.size());
    received_ += static_cast<std::uint32_t>(data.size());
    if (received_ == expected_) {
        complete_ = true;
        completedMs_ = nowMs;
        return Result::kComplete;
    }
    return Result::kNone;
}

}  // namespace parla::viewlib
