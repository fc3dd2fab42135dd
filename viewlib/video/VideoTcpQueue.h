// Video packets waiting to go out inside MSG_VIDEO_PACKET frames (video over
// the control channel). A ring of 200 entries holding at most 199; pushes are
// refused until the first fragment of a key unit; a pop that finds the oldest
// packet 1000 ms old empties the queue first. Popped by the ControlSender
// only when its CommandRing is empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace parla::viewlib {

class VideoTcpQueue {
  public:
    static constexpr int kEntries = 200;
    static constexpr std::size_t kPacketCapacity = 1600;
    static constexpr std::int64_t kStaleMs = 1000;

    VideoTcpQueue();

    // keyStart: the packet is the first fragment of a key unit. False when refused.
    bool push(std::span<const std::uint8_t> packet, bool keyStart, std::int64_t nowMs);
    // The oldest packet into out (at least 1600 bytes); its length, 0 when empty.
    std::size_t pop(std::span<std::uint8_t> out, std::int64_t nowMs);
    std::size_t size() const;
    bool started() const;

  private:
    struct Entry {
        std::uint16_t length = 0;
        std::int64_t queuedMs = 0;
        std::array<std::uint8_t, kPacketCapacity> bytes;
    };

    mutable std::mutex mutex_;
    std::unique_ptr<std::array<Entry, kEntries>> ring_;  // guarded by mutex_
    int read_ = 0;                                       // guarded by mutex_
    int write_ = 0;                                      // guarded by mutex_
    bool started_ = false;                               // guarded by mutex_
};

}  // namespace parla::viewlib
