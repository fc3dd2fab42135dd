// The outgoing command queue of a session: a 65536-byte circular buffer of
// complete control frames. Each entry is 0xFF, the frame length (16-bit
// little-endian) and the frame. A push that does not fit is dropped.
// Any thread pushes; the ControlSender pops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "protocol/Wire.h"

namespace parla::viewlib {

class CommandRing {
  public:
    static constexpr std::size_t kCapacity = 65536;
    static constexpr std::size_t kEntryOverhead = 3;
    static constexpr std::size_t kPopBuffer = 3200;

    // False (frame dropped) when fewer than size + 3 bytes are free, or for an
    // empty frame or one above 1610 bytes.
    bool push(std::span<const std::uint8_t> frame);
    // Copies the oldest frame into out and returns its length; 0 when empty.
    std::size_t pop(std::array<std::uint8_t, kPopBuffer>& out);

    std::size_t used() const;
    bool empty() const { return used() == 0; }

  private:
    void write(std::size_t at, const std::uint8_t* data, std::size_t n);
    void read(std::size_t at, std::uint8_t* data, std::size_t n) const;

    mutable std::mutex mutex_;
    std::array<std::uint8_t, kCapacity> buffer_{};  // guarded by mutex_
    std::size_t head_ = 0;                          // next byte to read; guarded by mutex_
    std::size_t used_ = 0;                          // guarded by mutex_
};

}  // namespace parla::viewlib
