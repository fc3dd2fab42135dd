// Joins the fragments of one receive slot, in sequence order, into whole
// units. Starts only at the first fragment of a key unit; a sequence gap ends
// the unit being joined (the caller raises EVT_VIDEO_GAP). StreamReceiver or
// ControlReceiver thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "protocol/VideoFragment.h"

namespace parla::viewlib {

class VideoAssembler {
  public:
    static constexpr std::size_t kUnitCapacity = 200000;

    enum class Result { kNone, kComplete, kGap, kTooBig };

    VideoAssembler();

    // One fragment payload (fragment header and data). kComplete: unit() holds
    // the unit's payload and header() its first fragment's header.
    Result put(std::span<const std::uint8_t> fragment, std::int64_t nowMs);
    void reset();

    bool assembling() const { return assembling_; }
    const protocol::VideoFragmentHeader& header() const { return first_; }
    std::span<const std::uint8_t> unit() const { return {buffer_.get(), received_}; }
    std::int64_t completedMs() const { return completedMs_; }

  private:
    Result begin(const protocol::VideoFragmentHeader& h, std::span<const std::uint8_t> data,
                 std::int64_t nowMs);
    Result append(std::span<const std::uint8_t> data, std::int64_t nowMs);

    bool assembling_ = false;
    bool complete_ = false;
    protocol::VideoFragmentHeader first_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint32_t expected_ = 0;
    std::uint32_t received_ = 0;
    std::uint16_t lastSequence_ = 0;
    std::int64_t completedMs_ = 0;
};

}  // namespace parla::viewlib
