// The server's video history: what it holds, for how long, and its bound.
#include <gtest/gtest.h>

#include "server/src/VideoRepairHistory.h"

namespace parla::server {
namespace {

// Apart from the header the packet is all zeros. store() is not given the sequence number, so it
// has to be in the encoded header for find() to go by.
VideoRepairHistory::Packet packetOf(std::uint16_t seq) {
    auto p = std::make_shared<std::vector<std::uint8_t>>(proto::kStreamHeaderSize + 17 + 10, 0);
    proto::StreamHeader h;
    h.payloadType = proto::PT_VIDEO;
    h.sequence = seq;
    h.encode(p->data());
    return p;
}

TEST(VideoRepairHistory, HoldsOneSecondPerStream) {
    VideoRepairHistory h;
    h.store(1, packetOf(10), 0);
    h.store(2, packetOf(10), 100);
    h.store(1, packetOf(11), 400);
    // Packet 10 was stored at 0, so at 1000 it is exactly one second old and still held; at 1001
    // it is gone.
    EXPECT_NE(h.find(1, 10, 1000), nullptr);
    EXPECT_EQ(h.find(1, 10, 1001), nullptr);  // older than a second
    EXPECT_NE(h.find(1, 11, 1001), nullptr);
    EXPECT_EQ(h.find(1, 12, 1001), nullptr);
    EXPECT_EQ(h.find(3, 10, 1001), nullptr);
    EXPECT_NE(h.find(2, 10, 1001), nullptr);  // streams are apart
    // Of the six look-ups three found a packet: 10 and 11 of stream 1, and 10 of stream 2.
    EXPECT_EQ(h.answered(), 3u);
    // The youngest packet is from 400 and now 1600 old, so both streams empty and are dropped
    // themselves.
    h.sweep(2000);
    EXPECT_EQ(h.streams(), 0u);
}

TEST(VideoRepairHistory, KeepsAtMost256PacketsOfAStream) {
    VideoRepairHistory h;
    for (int i = 0; i < 1000; ++i) {
        h.store(7, packetOf(static_cast<std::uint16_t>(i)), 0);
    }
    EXPECT_EQ(h.packets(7), VideoRepairHistory::kMaxPacketsPerStream);
    // Of the numbers 0 to 999 the last 256 stay: 1000 - 256 = 744 is the oldest one held.
    EXPECT_EQ(h.find(7, 743, 0), nullptr);
    EXPECT_NE(h.find(7, 744, 0), nullptr);
    h.forget(7);
    EXPECT_EQ(h.streams(), 0u);
}

}  // namespace
}  // namespace parla::server
