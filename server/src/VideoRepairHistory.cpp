/*
 * Keeps each sender's recent video packets in arrival order, to answer resend requests from
 * memory. store() and find() first trim the sender's aged packets from the front, which needs
 * nowMs not to run backwards. sweep() does this for streams nobody touches and removes empty ones.
 */
#include "server/src/VideoRepairHistory.h"

#include "protocol/Wire.h"

namespace parla::server {

void VideoRepairHistory::dropOld(std::deque<Entry>& d, std::int64_t nowMs) {
    // A packet exactly kKeepMs old stays: 1000 ms is kept, 1001 ms goes.
    while (!d.empty() && nowMs - d.front().storedMs > kKeepMs) {
        d.pop_front();
    }
}

void VideoRepairHistory::store(Sid sender, const Packet& packet, std::int64_t nowMs) {
    if (!packet || packet->size() < proto::kStreamHeaderSize) {
        return;
    }
    auto& d = streams_[sender];
    dropOld(d, nowMs);
    if (d.size() >= kMaxPacketsPerStream) {
        d.pop_front();
    }
    d.push_back({proto::readBe16(packet->data() + 2), nowMs, packet});
}

VideoRepairHistory::Packet VideoRepairHistory::find(Sid sender, std::uint16_t sequence,
                                                    std::int64_t nowMs) {
    auto it = streams_.find(sender);
    if (it == streams_.end()) {
        return nullptr;
    }
    dropOld(it->second, nowMs);
    // Searched from the newest, so that a repeated 16-bit sequence finds the latest packet.
    for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
        if (e->sequence == sequence) {
            ++answered_;
            return e->packet;
        }
    }
    return nullptr;
}

void VideoRepairHistory::forget(Sid sender) {
    streams_.erase(sender);
}

void VideoRepairHistory::sweep(std::int64_t nowMs) {
    for (auto it = streams_.begin(); it != streams_.end();) {
        dropOld(it->second, nowMs);
        it = it->second.empty() ? streams_.erase(it) : std::next(it);
    }
}

std::size_t VideoRepairHistory::packets(Sid sender) const {
    auto it = streams_.find(sender);
    return it == streams_.end() ? 0 : it->second.size();
}

std::optional<Sid> videoSourceOf(const Room& room, std::uint32_t named) {
    std::optional<Sid> byLowBits;
    for (int tokenId = 1; tokenId <= kMicCount; ++tokenId) {
        const Sid holder = room.mic(tokenId).holder;
        if (holder == 0) {
            continue;
        }
        if (static_cast<std::uint32_t>(holder) == named) {
            return holder;
        }
        if ((static_cast<std::uint32_t>(holder) & 0xFFFF) == (named & 0xFFFF)) {
            // Only remembered, since a later mic may match exactly: 5 picks holder 5 on mic 3 over
            // holder 0x10005 on mic 1.
            byLowBits = holder;
        }
    }
    return byLowBits;
}

}  // namespace parla::server
