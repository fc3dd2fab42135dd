// The StreamReceiver's part of the video path: the four ReceiveWindows, the
// resend requests they ask for, and the packets they release to the player
// (or the PT_VIDEO_RESUME of a skipped unit group). StreamReceiver thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "protocol/VideoFragment.h"
#include "viewlib/video/ReceiveWindow.h"

namespace parla::viewlib {

class VideoReceiver {
  public:
    struct Output {
        // A 12-byte PT_RESEND_REQUEST or PT_VIDEO_RESUME for the stream channel.
        std::function<void(std::span<const std::uint8_t>)> sendControl;
        // A released fragment payload (after the StreamHeader) for the VideoPlayer.
        std::function<void(std::span<const std::uint8_t>)> play;
    };

    explicit VideoReceiver(Output out) : out_(std::move(out)) {}

    // One PT_VIDEO datagram: into its slot's window, then at most one resend request.
    void onPacket(std::span<const std::uint8_t> packet, std::int64_t nowMs);
    // After every datagram: what each window releases.
    void drain(std::int64_t nowMs);

    const ReceiveWindow& window(int slot) const { return windows_[static_cast<std::size_t>(slot)]; }
    std::uint64_t requestsSent() const { return requests_.load(); }
    std::uint64_t resumesSent() const { return resumes_.load(); }
    // Fragments that arrived after they were asked for, and the time from the first request
    // to their arrival (sum and largest, ms).
    std::uint64_t repairs() const { return repairs_.load(); }
    std::uint64_t repairMsTotal() const { return repairMsTotal_.load(); }
    std::uint64_t repairMsMax() const { return repairMsMax_.load(); }
    // Fragments that were held already, or lay outside the window (behind it, mostly).
    std::uint64_t duplicates() const { return duplicates_.load(); }
    std::uint64_t outOfWindow() const { return outOfWindow_.load(); }

  private:
    Output out_;
    std::array<ReceiveWindow, protocol::kVideoReceiveSlots> windows_;
    std::array<std::uint8_t, ReceiveWindow::kPacketCapacity> buffer_;
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> resumes_{0};
    std::atomic<std::uint64_t> repairs_{0};
    std::atomic<std::uint64_t> repairMsTotal_{0};
    std::atomic<std::uint64_t> repairMsMax_{0};
    std::atomic<std::uint64_t> duplicates_{0};
    std::atomic<std::uint64_t> outOfWindow_{0};
};

}  // namespace parla::viewlib
