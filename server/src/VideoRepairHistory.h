// The server's short history of each mic holder's video stream: the stamped
// packets of the last second, at most 256 per stream, so that a receiver's
// resend request is answered here (one hop) and reaches the sender only when
// the packet is not held. I/O thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "server/src/Hub.h"

namespace parla::server {

class VideoRepairHistory {
  public:
    using Packet = std::shared_ptr<const std::vector<std::uint8_t>>;
    // A receiver's third request leaves up to about 450 ms after the loss (50, 100 and 200 ms
    // apart, each sent when a packet arrives): with 500 ms it often found nothing, here or at
    // the sender, and its unit group was lost.
    static constexpr std::int64_t kKeepMs = 1000;
    static constexpr std::size_t kMaxPacketsPerStream = 256;

    // A relayed PT_VIDEO packet of sender (already stamped for its receivers).
    void store(Sid sender, const Packet& packet, std::int64_t nowMs);
    // The packet of sender with this fragment sequence, if still held.
    Packet find(Sid sender, std::uint16_t sequence, std::int64_t nowMs);
    void forget(Sid sender);
    // Drops what is too old everywhere and the streams left empty.
    void sweep(std::int64_t nowMs);

    std::size_t streams() const { return streams_.size(); }
    std::size_t packets(Sid sender) const;
    std::uint64_t answered() const { return answered_; }
    std::uint64_t passedOn() const { return passedOn_; }
    void countPassedOn() { ++passedOn_; }

  private:
    struct Entry {
        std::uint16_t sequence;
        std::int64_t storedMs;
        Packet packet;
    };
    static void dropOld(std::deque<Entry>& d, std::int64_t nowMs);

    std::map<Sid, std::deque<Entry>> streams_;
    std::uint64_t answered_ = 0;
    std::uint64_t passedOn_ = 0;
};

// The mic holder of the room that a resend request names in its timestamp
// field: the session id itself, or (receivers know only the low 16 bits of
// it from the fragment header) the holder whose id has those low bits.
std::optional<Sid> videoSourceOf(const Room& room, std::uint32_t named);

}  // namespace parla::server
