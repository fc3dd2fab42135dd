// The video stream's pieces on a manual clock: fragmenting and the send
// history, video over the control channel, the receive window with its
// resend timers and skips, the assembler, the play-out queue and the
// subscriber queues.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/Clock.h"
#include "protocol/VideoFragment.h"
#include "protocol/Wire.h"
#include "viewlib/video/ReceiveWindow.h"
#include "viewlib/video/SendHistory.h"
#include "viewlib/video/SubscriberSlot.h"
#include "viewlib/video/VideoAssembler.h"
#include "viewlib/video/VideoPacketQueue.h"
#include "viewlib/video/VideoSender.h"
#include "viewlib/video/VideoTcpQueue.h"

namespace parla::viewlib::test {

using namespace parla::viewlib;
using namespace parla::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;

// An encoded unit as the capture hub hands it out: timestamp, key byte, payload.
Bytes unitOf(std::uint32_t timestamp, bool key, std::size_t payload, std::uint8_t fill = 0x5A) {
    // The timestamp goes into bytes 0-3 in host byte order and the key flag into byte 4. The rest
    // of the prefix keeps the fill value, just as the payload does.
    Bytes u(kUnitPrefixSize + payload, fill);
    std::memcpy(u.data(), &timestamp, 4);
    u[4] = key ? 1 : 0;
    return u;
}

// One packet as the sender gave it to the stream output. The raw bytes are kept beside the decoded
// headers so that a test can also check single bytes of the layout.
struct Sent {
    StreamHeader stream;
    VideoFragmentHeader fragment;
    Bytes packet;
};

// The fragment header follows the stream header directly. The checks are EXPECTs, so a packet that
// does not decode fails the test but is still returned, and the indices in the wire vector stay in
// step with what was sent.
Sent decodePacket(const Bytes& p) {
    Sent s;
    s.packet = p;
    EXPECT_EQ(StreamHeader::decode(p, s.stream), Error::kNone);
    EXPECT_TRUE(VideoFragmentHeader::decode(std::span(p).subspan(kStreamHeaderSize), s.fragment));
    return s;
}

// A sender whose output lands in memory. The output holds pointers to history and tcp, and the
// lambdas capture this, so the fixture must stay where it was built. The sender is declared last
// and is therefore destroyed before the clock and the queues it works with.
struct SenderFixture {
    platform::ManualClock clock{1000};
    SendHistory history;
    VideoTcpQueue tcp;
    std::vector<Sent> wire;
    int pauses = 0;
    std::unique_ptr<VideoSender> sender;

    explicit SenderFixture(bool onTcp = false) {
        VideoSender::Output out;
        out.stream = [this](std::span<const std::uint8_t> p) {
            wire.push_back(decodePacket(Bytes(p.begin(), p.end())));
            return true;
        };
        out.history = &history;
        out.tcpQueue = &tcp;
        out.videoOnTcp = onTcp;
        sender = std::make_unique<VideoSender>(0x12345, 25, out, clock);
        // Replaces the sender's wait between packets, so the tests neither sleep nor depend on
        // real time, and counts how often it is asked for.
        sender->pause = [this](int ms) {
            EXPECT_EQ(ms, 1);
            ++pauses;
        };
        // Without the permission sendUnit discards units and returns 0, as
        // DiscardsUnitsWhileNotEnabledOrNotPermitted shows.
        sender->setSendingPermitted(true);
    }
};

// The payload of 2995 bytes is cut as 1400 + 1400 + 195. The unit's prefix is not part of these
// sizes: its timestamp and key flag travel in the fragment header instead.
TEST(VideoSender, CutsAUnitIntoFragmentsOfAtMost1400Bytes) {
    SenderFixture f;
    ASSERT_EQ(f.sender->sendUnit(unitOf(777, true, 2995)), 3);
    ASSERT_EQ(f.wire.size(), 3u);
    const std::size_t sizes[] = {1400, 1400, 195};
    // Only the first fragment announces the unit's length. A zero marks a continuation, which is
    // how the assembler tells the start of a unit from its middle.
    const std::uint32_t lengths[] = {2995, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const Sent& s = f.wire[i];
        EXPECT_EQ(s.packet.size(), kStreamHeaderSize + kVideoFragmentHeaderSize + sizes[i]);
        EXPECT_EQ(s.stream.payloadType, PT_VIDEO);
        EXPECT_EQ(s.stream.sequence, i);
        EXPECT_EQ(s.fragment.sequence, i);
        // Bytes 13-16 of the fragment header, big-endian.
        EXPECT_EQ(readBe32(s.packet.data() + kStreamHeaderSize + 13), lengths[i]);
        EXPECT_EQ(s.fragment.slot, 0);
        EXPECT_EQ(s.fragment.position, 0);
        EXPECT_TRUE(s.fragment.key());
        EXPECT_EQ(s.fragment.fps(), 25);
        EXPECT_EQ(s.packet[kStreamHeaderSize + 2] & 0x80, 0);
        EXPECT_EQ(s.fragment.unitTimestamp, 777u);
        // The sender was built with 0x12345; the header field has 16 bits, so only 0x2345 is left.
        EXPECT_EQ(s.fragment.senderSid, 0x2345);
        // A key unit refers to its own first fragment, which has sequence 0 here.
        EXPECT_EQ(s.fragment.keyRef, 0);
    }
    EXPECT_EQ(f.pauses, 1);  // after the third packet
    EXPECT_EQ(f.sender->nextSequence(), 3);
}

// The five units take the sequences 0, 1-2, 3-4, 5 and 6. Each fragment names the first fragment
// of the latest key unit, and a key unit counts as the latest from its own first fragment on: 1
// and 2 both carry 1, and 5 carries 5.
TEST(VideoSender, NonKeyUnitsCarryTheLatestKeyUnitsFirstFragment) {
    SenderFixture f;
    f.sender->sendUnit(unitOf(1, false, 100));  // before any key unit: reference 0
    f.sender->sendUnit(unitOf(2, true, 1500));  // fragments 1, 2
    f.sender->sendUnit(unitOf(3, false, 2000));
    f.sender->sendUnit(unitOf(4, true, 10));  // fragment 5
    f.sender->sendUnit(unitOf(5, false, 10));
    ASSERT_EQ(f.wire.size(), 7u);
    const int refs[] = {0, 1, 1, 1, 1, 5, 5};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(f.wire[i].fragment.keyRef, refs[i]) << "packet " << i;
    }
    // Packet 3 opens the third unit, so it is the one with the length of 2000.
    EXPECT_EQ(f.wire[3].fragment.payloadLength, 2000u);
    EXPECT_FALSE(f.wire[3].fragment.key());
}

TEST(VideoSender, SequenceWrapsAndHistoryKeepsFiveHundredMilliseconds) {
    SenderFixture f;
    // 32769 units of two fragments (1400 + 1 bytes) make 65538 packets, 2 more than the 16-bit
    // sequence can count, so the next number is 2. The wire is cleared on each round to keep
    // memory flat, and the clock moves 1 ms for every eight units.
    for (int i = 0; i < 65536 / 2 + 1; ++i) {
        f.sender->sendUnit(unitOf(i, i % 100 == 0, 1401));  // two fragments each
        f.wire.clear();
        if (i % 8 == 0) {
            f.clock.advance(1);
        }
    }
    EXPECT_EQ(f.sender->nextSequence(), 2);
    // Packets stored at most 500 ms ago stay, older ones go.
    SendHistory h;
    // find takes no time and returns the stored length, or 0 for a packet no longer held. Ageing
    // thus happens in store: at 500 packet 1 is exactly 500 ms old and stays, and the store at 501
    // drops it, leaving 2, 3 and 4.
    const Bytes p(40, 1);
    h.store(1, p, 0);
    h.store(2, p, 100);
    h.store(3, p, 500);
    std::array<std::uint8_t, SendHistory::kPacketCapacity> out;
    EXPECT_EQ(h.find(1, out), 40u);
    h.store(4, p, 501);
    EXPECT_EQ(h.find(1, out), 0u);
    EXPECT_EQ(h.find(2, out), 40u);
    EXPECT_EQ(h.size(), 3u);
    // At most 199 packets: the oldest goes first.
    SendHistory full;
    // The time stays at 0, so only the count can push packets out: of 250 the first 51 (0 to 50)
    // go and 51 to 249 remain. The fill byte equals the sequence, which proves that find copied
    // the right packet.
    for (int i = 0; i < 250; ++i) {
        full.store(static_cast<std::uint16_t>(i), Bytes(10, static_cast<std::uint8_t>(i)), 0);
    }
    EXPECT_EQ(full.size(), 199u);
    EXPECT_EQ(full.find(50, out), 0u);
    ASSERT_EQ(full.find(249, out), 10u);
    EXPECT_EQ(out[0], 249);
}

// Each unit of 3000 bytes becomes three packets. The queue refuses the first unit because it has
// not yet seen a key unit, but the sender has numbered those fragments all the same, so the key
// unit starts at 3 and refers to itself with 3.
TEST(VideoSender, VideoOnTcpSendsNothingOnTheStreamAndKeepsNoHistory) {
    SenderFixture f(true);
    f.sender->sendUnit(unitOf(1, false, 3000));  // before a key unit: refused by the queue
    EXPECT_EQ(f.tcp.size(), 0u);
    f.sender->sendUnit(unitOf(2, true, 3000));
    EXPECT_TRUE(f.wire.empty());
    EXPECT_EQ(f.history.size(), 0u);
    EXPECT_EQ(f.tcp.size(), 3u);
    std::array<std::uint8_t, VideoTcpQueue::kPacketCapacity> out;
    const std::size_t n = f.tcp.pop(out, f.clock.nowMs());
    // Stops the test before a packet too short for its stream header is decoded.
    ASSERT_GT(n, kStreamHeaderSize);
    Sent s = decodePacket(Bytes(out.begin(), out.begin() + static_cast<long>(n)));
    EXPECT_EQ(s.fragment.sequence, 3);  // the refused unit used sequences 0-2
    EXPECT_EQ(s.fragment.keyRef, 3);
}

// Both switches must be on. A unit discarded here uses up no sequence numbers, unlike one that the
// TCP queue refuses, so the receiver sees no gap from it.
TEST(VideoSender, DiscardsUnitsWhileNotEnabledOrNotPermitted) {
    SenderFixture f;
    f.sender->setSendingPermitted(false);
    EXPECT_EQ(f.sender->sendUnit(unitOf(1, true, 100)), 0);
    f.sender->setSendingPermitted(true);
    f.sender->setSendingEnabled(false);
    EXPECT_EQ(f.sender->sendUnit(unitOf(1, true, 100)), 0);
    EXPECT_TRUE(f.wire.empty());
    EXPECT_EQ(f.sender->nextSequence(), 0);
}

TEST(VideoTcpQueue, StartsAtAKeyUnitHolds199AndFlushesStalePackets) {
    VideoTcpQueue q;
    const Bytes p(100, 7);
    EXPECT_FALSE(q.push(p, false, 0));
    EXPECT_TRUE(q.push(p, true, 0));
    EXPECT_TRUE(q.push(p, false, 0));  // started: any packet from now on
    // The loop adds 197 packets to the two already waiting, which makes 199; the push after it is
    // the first one too many and leaves the queue as it was.
    for (int i = 2; i < 199; ++i) {
        ASSERT_TRUE(q.push(p, false, 10));
    }
    EXPECT_FALSE(q.push(p, false, 10));
    EXPECT_EQ(q.size(), 199u);
    std::array<std::uint8_t, VideoTcpQueue::kPacketCapacity> out;
    // At 999 ms the first packet is just below the age limit of 1000 ms and is still handed out.
    EXPECT_EQ(q.pop(out, 999), 100u);
    EXPECT_EQ(q.size(), 198u);
    // The oldest is now 1000 ms old: everything waiting goes.
    EXPECT_EQ(q.pop(out, 1010), 0u);
    EXPECT_EQ(q.size(), 0u);
}

// ------------------------------------------------------------ receiving

// A stream packet of one fragment.
Bytes packetOf(std::uint16_t seq, std::uint16_t ref, std::uint32_t payloadLength, bool key,
               std::size_t data = 10, std::uint16_t sender = 7, std::uint8_t slot = 0) {
    // Stream header and fragment header get the same sequence. payloadLength is non-zero only for
    // the first fragment of a unit, and it is independent of the data really attached, so a test
    // can announce more or less than it delivers.
    Bytes p(kStreamHeaderSize + kVideoFragmentHeaderSize + data, 0x33);
    StreamHeader sh;
    sh.payloadType = PT_VIDEO;
    sh.sequence = seq;
    sh.encode(p.data());
    VideoFragmentHeader fh;
    fh.slot = slot;
    fh.flags = VideoFragmentHeader::makeFlags(key, 25);
    fh.sequence = seq;
    fh.senderSid = sender;
    fh.keyRef = ref;
    fh.payloadLength = payloadLength;
    fh.encode(p.data() + kStreamHeaderSize);
    return p;
}

// What one drain took out of the window. Packets and skips are kept apart, so the order between
// the two kinds is not recorded.
struct Drained {
    std::vector<std::uint16_t> packets;
    std::vector<std::uint16_t> skips;
};

// Calls extract until it yields neither a packet nor a skip, so the window has nothing more to
// give at this time. A skip is reported once by extract and then lets the loop go on to what
// follows it.
Drained drain(ReceiveWindow& w, std::int64_t now) {
    Drained d;
    std::array<std::uint8_t, ReceiveWindow::kPacketCapacity> out;
    for (;;) {
        std::size_t n = 0;
        std::uint16_t ref = 0;
        const auto r = w.extract(out, n, ref, now);
        if (r == ReceiveWindow::Extract::kPacket) {
            // Bytes 2 and 3 of the stream header hold the sequence, big-endian.
            d.packets.push_back(readBe16(out.data() + 2));
        } else if (r == ReceiveWindow::Extract::kSkip) {
            d.skips.push_back(ref);
        } else {
            return d;
        }
    }
}

TEST(ReceiveWindow, InWindowTestAcrossTheWrap) {
    struct Case {
        std::uint16_t start, q;
        bool accepted;
    };
    // A window starting at 65300 ends at 276.
    const Case cases[] = {
        {65300, 65300, true},
        {65300, 65535, true},
        {65300, 0, true},
        {65300, 275, true},
        {65300, 65299, false},
        {65300, 65001, false},
        {65300, 277, false},
        {65300, 999, false},
        // Far from the window: rejected too, so that a jump restarts the window.
        {65300, 30000, false},
        {100, 611, true},
        {100, 613, false},
        {100, 99, false},
    };
    // Each case gets a fresh window whose first insert fixes the start. Distances are taken modulo
    // 65536: from 65300 to 275 is 511, still inside, while 277 is 513 away and outside. A sequence
    // just before the start comes out as a very large distance.
    for (const Case& c : cases) {
        ReceiveWindow w;
        w.insert(packetOf(c.start, c.start, 10, true), c.start, c.start, 0);
        const auto r = w.insert(packetOf(c.q, c.start, 0, false), c.q, c.start, 0);
        // A sequence equal to the start comes back as a duplicate, not as stored, so the test asks
        // only whether the window took the number as its own.
        const bool accepted = r == ReceiveWindow::Insert::kStored ||
                              r == ReceiveWindow::Insert::kDuplicate ||
                              r == ReceiveWindow::Insert::kDropped;
        EXPECT_EQ(accepted, c.accepted) << "start " << c.start << " q " << c.q;
    }
}

TEST(ReceiveWindow, DeliversInOrderAcrossTheWrap) {
    ReceiveWindow w;
    std::vector<std::uint16_t> got;
    for (int i = 0; i < 40; ++i) {
        // The cast wraps the number: i = 15 gives 65535, i = 16 gives 0 and i = 39 gives 23.
        const auto q = static_cast<std::uint16_t>(65520 + i);
        w.insert(packetOf(q, 65520, i == 0 ? 100 : 0, i == 0), q, 65520, 0);
        // Draining after each insert moves the start along, so the window itself crosses the wrap.
        // Binding the loop to a member of the returned object keeps that object alive until the
        // loop ends.
        for (auto s : drain(w, 0).packets) {
            got.push_back(s);
        }
    }
    ASSERT_EQ(got.size(), 40u);
    EXPECT_EQ(got[15], 65535);
    EXPECT_EQ(got[16], 0);
    EXPECT_EQ(got[39], 23);
}

TEST(ReceiveWindow, ThirtyPacketsOutsideRestartTheWindow) {
    ReceiveWindow w;
    w.insert(packetOf(10, 10, 100, true), 10, 10, 0);
    drain(w, 0);
    // Packet 10 was taken out, so the window waits for 11 and 40000 to 40028 lie far outside it.
    // 29 of them are refused without moving the start; the 30th restarts the window.
    for (int i = 0; i < 29; ++i) {
        EXPECT_EQ(w.insert(packetOf(40000 + i, 40000, 0, false), 40000 + i, 40000, 0),
                  ReceiveWindow::Insert::kRejected);
    }
    EXPECT_EQ(w.startSequence(), 11);
    EXPECT_EQ(w.insert(packetOf(40029, 40000, 0, false), 40029, 40000, 0),
              ReceiveWindow::Insert::kRestarted);
    // The new start is the key reference carried by the packet, 40000, and not its own number
    // 40029. The 29 refused packets were not kept, so only one is present.
    EXPECT_EQ(w.startSequence(), 40000);
    EXPECT_EQ(w.present(), 1);
}

TEST(ReceiveWindow, DuplicatesAreDropped) {
    ReceiveWindow w;
    EXPECT_EQ(w.insert(packetOf(5, 5, 100, true), 5, 5, 0), ReceiveWindow::Insert::kStored);
    EXPECT_EQ(w.insert(packetOf(6, 5, 0, false), 6, 5, 0), ReceiveWindow::Insert::kStored);
    // The sequence alone decides: the slot for 6 is taken, so the second copy changes neither the
    // content nor the count.
    EXPECT_EQ(w.insert(packetOf(6, 5, 0, false), 6, 5, 0), ReceiveWindow::Insert::kDuplicate);
    EXPECT_EQ(w.present(), 2);
}

// One missing fragment inside a unit group: three requests at 50, 100 and
// 200 ms intervals, then the rest of the group is skipped once and the next
// group (key unit at 20) plays.
TEST(ReceiveWindow, ThreeRequestsThenOneSkipToTheNextGroup) {
    platform::ManualClock clock;
    ReceiveWindow w;
    std::vector<std::pair<std::int64_t, std::uint16_t>> requests;
    std::vector<std::uint16_t> played, skipped;
    // One arrival, in the order insert, scan, extract. The packet must be in the window before the
    // scan looks for gaps below it, and the scan returns at most one sequence to ask for again.
    auto receive = [&](std::uint16_t q, std::uint16_t ref) {
        w.insert(packetOf(q, ref, q == ref ? 100 : 0, q == ref), q, ref, clock.nowMs());
        if (auto r = w.scan(q, clock.nowMs())) {
            requests.emplace_back(clock.nowMs(), *r);
        }
        Drained d = drain(w, clock.nowMs());
        played.insert(played.end(), d.packets.begin(), d.packets.end());
        skipped.insert(skipped.end(), d.skips.begin(), d.skips.end());
    };
    receive(0, 0);
    receive(1, 0);
    // 2 is lost; later packets keep arriving every 10 ms.
    std::uint16_t q = 3;
    // Packet q arrives at (q - 2) x 10 ms, so 3 comes at 10 ms and the key unit 20 at 180 ms. The
    // run lasts until 1000 ms, long enough for the three requests and the skip.
    for (int t = 0; t < 100; ++t) {
        clock.advance(10);
        receive(q, q < 20 ? 0 : 20);
        q = static_cast<std::uint16_t>(q + 1);
    }
    EXPECT_EQ(played.front(), 0);
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.second, 2);
    }
    // Timer started when 3 arrived, at 10 ms.
    EXPECT_GE(requests[0].first - 10, 50);
    // These are lower bounds because the scan runs only when a packet arrives, so a request can
    // come a little after its interval has run out.
    EXPECT_GE(requests[1].first - requests[0].first, 100);
    EXPECT_GE(requests[2].first - requests[1].first, 200);
    // One skip stands for 2 to 19. Packets 3 to 19 did arrive but belong to the group that 2
    // broke, so they are dropped with it.
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0], 0);
    // Nothing of the broken group after 1 plays; the next group plays from its key unit on.
    ASSERT_GE(played.size(), 3u);
    EXPECT_EQ(played[1], 1);
    EXPECT_EQ(played[2], 20);
    for (std::size_t i = 3; i < played.size(); ++i) {
        EXPECT_EQ(played[i], played[i - 1] + 1);
    }
}

TEST(ReceiveWindow, ARepairBeforeTheGiveUpKeepsEverything) {
    platform::ManualClock clock;
    ReceiveWindow w;
    w.insert(packetOf(0, 0, 100, true), 0, 0, 0);
    drain(w, 0);
    // The arrival of 2 reveals that 1 is missing. No scan follows here, so the insert itself must
    // start the timer: the first scan, 60 ms later, already asks for 1.
    w.insert(packetOf(2, 0, 0, false), 2, 0, 0);
    clock.advance(60);
    // insert writes this only when the packet had been asked for; -1 shows that it was left alone.
    std::int64_t repairMs = -1;
    w.insert(packetOf(3, 0, 0, false), 3, 0, clock.nowMs(), &repairMs);
    EXPECT_EQ(repairMs, -1) << "3 was never asked for";
    EXPECT_EQ(w.scan(3, clock.nowMs()), std::optional<std::uint16_t>(1));
    EXPECT_TRUE(drain(w, clock.nowMs()).packets.empty());
    // The first answer is lost; the second request goes 100 ms later.
    clock.advance(110);
    w.insert(packetOf(4, 0, 0, false), 4, 0, clock.nowMs(), &repairMs);
    EXPECT_EQ(w.scan(4, clock.nowMs()), std::optional<std::uint16_t>(1));
    clock.advance(10);
    // The requests went out at 60 and 170 ms and the repair arrives at 180 ms, so the repair time
    // is 180 - 60 = 120 ms. The packets held back behind 1 are then free to leave in order.
    w.insert(packetOf(1, 0, 0, false), 1, 0, clock.nowMs(), &repairMs);  // the repair
    EXPECT_EQ(repairMs, 120) << "counted from the first request";
    EXPECT_EQ(drain(w, clock.nowMs()).packets, (std::vector<std::uint16_t>{1, 2, 3, 4}));
}

// A lost packet at the end of a group, the next group intact: only the lost one goes.
TEST(ReceiveWindow, ALossJustBeforeAKeyUnitKeepsTheNextGroup) {
    platform::ManualClock clock;
    ReceiveWindow w;
    w.insert(packetOf(0, 0, 100, true), 0, 0, 0);
    drain(w, 0);
    std::vector<std::uint16_t> played, skipped;
    // Packet 1 never arrives. It was the last of the group that began at 0, since 2 is a key unit
    // that refers to itself. Nothing after 2 depends on 1, so the whole range 2 to 39, 38 packets,
    // must play and no skip is reported.
    for (std::uint16_t q = 2; q < 40; ++q) {
        clock.advance(20);
        w.insert(packetOf(q, 2, q == 2 ? 100 : 0, q == 2), q, 2, clock.nowMs());
        // The request itself is of no interest here; the scan is called so that the resend timers
        // for 1 run as they do in use.
        w.scan(q, clock.nowMs());
        Drained d = drain(w, clock.nowMs());
        played.insert(played.end(), d.packets.begin(), d.packets.end());
        skipped.insert(skipped.end(), d.skips.begin(), d.skips.end());
    }
    EXPECT_TRUE(skipped.empty());
    ASSERT_FALSE(played.empty());
    EXPECT_EQ(played.front(), 2);
    EXPECT_EQ(played.size(), 38u);
}

TEST(ReceiveWindow, SenderChangeResetsTheWindow) {
    ReceiveWindow w;
    // setSender returns true when the sender changes, and the first sender counts as a change. The
    // same sender again leaves the window alone; another one empties it, so that 5 opens a new
    // window instead of being measured against 100.
    EXPECT_TRUE(w.setSender(7));
    w.insert(packetOf(100, 100, 10, true), 100, 100, 0);
    EXPECT_FALSE(w.setSender(7));
    EXPECT_TRUE(w.isSet());
    EXPECT_TRUE(w.setSender(8));
    EXPECT_FALSE(w.isSet());
    w.insert(packetOf(5, 5, 10, true), 5, 5, 0);
    EXPECT_EQ(w.startSequence(), 5);
    EXPECT_EQ(w.present(), 1);
}

// ------------------------------------------------------------ assembling and play-out

TEST(VideoAssembler, StartsAtAKeyUnitAndReportsGaps) {
    VideoAssembler a;
    // The assembler is given the packet from the fragment header on, so the stream header is cut
    // off. len is the announced unit length, with 0 for a continuation.
    auto frag = [](std::uint16_t seq, std::uint32_t len, bool key, std::size_t data) {
        Bytes p = packetOf(seq, 0, len, key, data);
        return Bytes(p.begin() + kStreamHeaderSize, p.end());
    };
    using R = VideoAssembler::Result;
    EXPECT_EQ(a.put(frag(1, 0, false, 100), 0), R::kNone);    // middle of a unit
    EXPECT_EQ(a.put(frag(2, 300, false, 100), 0), R::kNone);  // not a key unit
    EXPECT_FALSE(a.assembling());
    EXPECT_EQ(a.put(frag(3, 300, true, 100), 0), R::kNone);
    EXPECT_EQ(a.put(frag(4, 0, true, 100), 0), R::kNone);
    // The unit is complete when the data reach the announced length: 3 x 100 = 300. The time
    // passed with that last fragment becomes the completion time.
    EXPECT_EQ(a.put(frag(5, 0, true, 100), 7), R::kComplete);
    EXPECT_EQ(a.unit().size(), 300u);
    EXPECT_EQ(a.completedMs(), 7);
    // After a complete unit a non-key unit may begin, as long as the sequence runs on without a
    // hole.
    EXPECT_EQ(a.put(frag(6, 150, false, 100), 0), R::kNone);  // the next unit follows on
    EXPECT_EQ(a.put(frag(8, 0, false, 50), 0), R::kGap);      // 7 is missing
    EXPECT_FALSE(a.assembling());
    // A gap puts the assembler back to waiting: 9 holds a whole unit in one fragment, yet it is
    // passed over because it is not a key unit.
    EXPECT_EQ(a.put(frag(9, 150, false, 150), 0), R::kNone);  // waits for a key unit
    // Bigger than 199 999 bytes: not assembled.
    EXPECT_EQ(a.put(frag(10, 200000, true, 1400), 0), R::kTooBig);
    EXPECT_FALSE(a.assembling());
    // More data than announced ends the unit.
    EXPECT_EQ(a.put(frag(11, 50, true, 40), 0), R::kNone);
    EXPECT_EQ(a.put(frag(12, 0, true, 40), 0), R::kGap);
}

TEST(CVideoPacketQueue, AUnitIsDueAtTimestampPlusTransitPlusDelay) {
    CVideoPacketQueue q;
    VideoFragmentHeader h;
    h.unitTimestamp = 1000;
    const Bytes unit(500, 1);
    // Arrives at local 5000: transit 4000; due at 1000 + 4000 + 200.
    ASSERT_TRUE(q.put(h, unit, 5000));
    EXPECT_EQ(q.averageTransit(), 4000u);
    auto out = std::make_unique<CVideoPacketQueue::Unit>();
    // A unit that is not yet due stays in the queue, so asking early costs nothing.
    EXPECT_FALSE(q.get(*out, 5199));
    EXPECT_EQ(q.size(), 1u);
    EXPECT_TRUE(q.get(*out, 5200));
    EXPECT_EQ(out->length, 500u);
    EXPECT_EQ(q.size(), 0u);
    // The delayed mode waits 1700 ms.
    CVideoPacketQueue delayed(CVideoPacketQueue::kDelayedBaseDelayMs);
    delayed.put(h, unit, 5000);
    // The transit is again 4000, so the unit is due at 1000 + 4000 + 1700 = 6700.
    EXPECT_FALSE(delayed.get(*out, 6699));
    EXPECT_TRUE(delayed.get(*out, 6700));
}

TEST(CVideoPacketQueue, AveragesFiftyTransitsAndHolds49Units) {
    CVideoPacketQueue q;
    VideoFragmentHeader h;
    const Bytes unit(10, 1);
    for (int i = 0; i < 49; ++i) {
        h.unitTimestamp = static_cast<std::uint32_t>(i * 40);
        ASSERT_TRUE(q.put(h, unit, i * 40 + (i % 2 == 0 ? 100 : 200)));
    }
    // The queue is full at 49. The refused unit must not count as a transit sample either, or the
    // average of 50 further down would not come out.
    EXPECT_FALSE(q.put(h, unit, 0));
    EXPECT_EQ(q.averageTransit(), 100u);  // fewer than 50 samples: the last one
    auto out = std::make_unique<CVideoPacketQueue::Unit>();
    ASSERT_TRUE(q.get(*out, 1000000));
    h.unitTimestamp = 5000;
    ASSERT_TRUE(q.put(h, unit, 5150));  // 50th sample: 25 x 100 + 24 x 200 + 150, each / 50
    // Each sample is divided by 50 before it is added: 100 gives 2, 200 gives 4 and 150 gives 3,
    // so the sum is 50 + 96 + 3 = 149.
    EXPECT_EQ(q.averageTransit(), 25u * 2 + 24u * 4 + 3u);
}

TEST(CVideoPacketQueue, ReportsTheRateOncePerSecond) {
    CVideoPacketQueue q;
    VideoFragmentHeader h;
    std::vector<std::int32_t> rates;
    for (int t = 0; t <= 2100; t += 100) {
        std::optional<std::int32_t> rate;
        // The rate is filled in only by the put that closes a period, so it is created empty on
        // each round. The periods close at 1000 and at 2100 ms.
        q.put(h, Bytes(1000, 0), t, &rate);
        auto out = std::make_unique<CVideoPacketQueue::Unit>();
        // A time far beyond the due time, so the unit just stored comes out again at once.
        q.get(*out, 1 << 30);
        if (rate) {
            rates.push_back(*rate);
        }
    }
    // 11 units of 1000 bytes from 0 to 1000 ms; the next period starts with the next unit.
    EXPECT_EQ(rates, (std::vector<std::int32_t>{11000, 11000}));
}

TEST(SubscriberSlot, AFullQueueWaitsForTheNextKeyUnit) {
    SubscriberSlot slot;
    ASSERT_TRUE(slot.open());
    // An open slot cannot be opened a second time; it belongs to the first subscriber.
    EXPECT_FALSE(slot.open());
    const Bytes unit(100, 1);
    // A newly opened slot takes non-key units at once. The need for a key unit arises only after
    // an offer has failed on a full queue.
    for (int i = 0; i < SubscriberSlot::kMaxWaiting; ++i) {
        ASSERT_TRUE(slot.offer(unit, false, std::chrono::milliseconds(0)));
    }
    EXPECT_FALSE(slot.offer(unit, false, std::chrono::milliseconds(1)));
    EXPECT_FALSE(slot.accepting());
    std::array<std::uint8_t, 200> out;
    EXPECT_EQ(slot.pop(out, std::chrono::milliseconds(0)), 100u);
    EXPECT_FALSE(slot.offer(unit, false, std::chrono::milliseconds(0)));  // room, but no key unit
    // The pop above freed one place. The key unit takes it and ends the waiting, so the queue is
    // full again with a stream that can be decoded from there on.
    EXPECT_TRUE(slot.offer(unit, true, std::chrono::milliseconds(0)));
    EXPECT_TRUE(slot.accepting());
    EXPECT_EQ(slot.waiting(), SubscriberSlot::kMaxWaiting);
    for (int i = 0; i < SubscriberSlot::kMaxWaiting; ++i) {
        ASSERT_EQ(slot.pop(out, std::chrono::milliseconds(0)), 100u);
    }
    // An empty queue returns 0 once the wait has run out.
    EXPECT_EQ(slot.pop(out, std::chrono::milliseconds(1)), 0u);
}

}  // namespace

}  // namespace parla::viewlib::test
