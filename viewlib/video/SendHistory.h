// The sent video packets of the last 500 ms, kept to answer resend requests.
// A ring of 200 entries holding at most 199 packets; a full ring loses its
// oldest packet. Written by the VideoSender, read by the StreamReceiver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace parla::viewlib {

class SendHistory {
  public:
    static constexpr int kEntries = 200;
    static constexpr std::size_t kPacketCapacity = 2052;
    static constexpr std::int64_t kKeepMs = 500;

    SendHistory();

    // Stores a copy (packets above 2052 bytes are not kept), then drops the
    // entries older than 500 ms.
    void store(std::uint16_t sequence, std::span<const std::uint8_t> packet, std::int64_t nowMs);
    // Copies the packet with this fragment sequence (oldest first) into out;
    // its length, 0 when none is kept.
    std::size_t find(std::uint16_t sequence, std::span<std::uint8_t> out) const;
    std::size_t size() const;

  private:
    struct Entry {
        std::uint16_t sequence = 0;
        std::uint16_t length = 0;
        std::int64_t sentMs = 0;
        std::array<std::uint8_t, kPacketCapacity> bytes;
    };
    void dropOld(std::int64_t nowMs);  // mutex_ held

    mutable std::mutex mutex_;
    std::unique_ptr<std::array<Entry, kEntries>> ring_;  // guarded by mutex_
    int read_ = 0;                                       // guarded by mutex_
    int write_ = 0;                                      // guarded by mutex_
};

}  // namespace parla::viewlib
