// CommandRing, DataQueue and the parameter record.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "viewlib/session/CommandRing.h"
#include "viewlib/session/DataQueue.h"
#include "viewlib/session/SessionSettings.h"

namespace parla::viewlib::test {

using namespace parla::viewlib;

namespace {

// Exercises the byte ring for outgoing frames, the bounded text queue and the parameter store,
// without a session or a network. Each test builds its own objects, so no state passes from one
// test to another. Ring frames repeat a single byte, which lets the reading side tell from a
// popped frame's length and content which push it came from. The settings are written code by code
// through set and read back through snapshot.
std::vector<std::uint8_t> frameOf(std::size_t size, std::uint8_t fill) {
    return std::vector<std::uint8_t>(size, fill);
}

TEST(CommandRing, KeepsOrderAcrossTheWrap) {
    CommandRing ring;
    std::array<std::uint8_t, CommandRing::kPopBuffer> out;
    // Entries of 1003 bytes do not divide 65536: the ring wraps inside entries.
    for (int round = 0; round < 200; ++round) {
        // An entry takes its payload plus 3 bytes, so one round moves 1003 + 20 = 1023 bytes and
        // 200 rounds move 204600, a little over three times the ring's 65536.
        ASSERT_TRUE(ring.push(frameOf(1000, static_cast<std::uint8_t>(round))));
        ASSERT_TRUE(ring.push(frameOf(17, static_cast<std::uint8_t>(round + 1))));
        ASSERT_EQ(ring.pop(out), 1000u);
        EXPECT_EQ(out[0], static_cast<std::uint8_t>(round));
        EXPECT_EQ(out[999], static_cast<std::uint8_t>(round));
        ASSERT_EQ(ring.pop(out), 17u);
        EXPECT_EQ(out[16], static_cast<std::uint8_t>(round + 1));
    }
    // 0 stands for an empty ring. It can't be mistaken for a frame, because push refuses empty
    // ones.
    EXPECT_EQ(ring.pop(out), 0u);
}

TEST(CommandRing, DropsWhatDoesNotFit) {
    CommandRing ring;
    // Fill to exactly 65000 bytes: 40 entries of 1610 + 3, then the rest.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(ring.push(frameOf(1610, 1)));
    }
    // The 40 entries take 40 * 1613 = 64520 bytes. This one adds a payload of 477 and its 3 bytes,
    // 480 in all, which gives 65000.
    ASSERT_TRUE(ring.push(frameOf(65000 - 40 * 1613 - 3, 2)));
    ASSERT_EQ(ring.used(), 65000u);
    // 536 bytes are free: a 1112-byte room data frame is dropped, 533 + 3 fits exactly.
    EXPECT_FALSE(ring.push(frameOf(1109, 3)));
    // 534 + 3 = 537 is one byte over the 536 left. A refused push must leave used() as it was, or
    // the exact fit below would fail.
    EXPECT_FALSE(ring.push(frameOf(534, 3)));
    EXPECT_EQ(ring.used(), 65000u);
    EXPECT_TRUE(ring.push(frameOf(533, 4)));
    EXPECT_EQ(ring.used(), CommandRing::kCapacity);
    EXPECT_FALSE(ring.push(frameOf(1, 5)));
    // Frames outside 1..1610 bytes are refused outright.
    CommandRing other;
    EXPECT_FALSE(other.push({}));
    EXPECT_FALSE(other.push(frameOf(1611, 0)));
}

TEST(CommandRing, ConcurrentProducersLoseNothingThatWasAccepted) {
    CommandRing ring;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Length and fill byte both carry the producer's number, so the consumer can check
                // one against the other. A full ring may refuse a push, so the test counts the
                // accepted ones instead of expecting 4 * 2000.
                if (ring.push(frameOf(40 + t, static_cast<std::uint8_t>(t)))) {
                    accepted.fetch_add(1);
                }
            }
        });
    }
    int popped = 0;
    std::array<std::uint8_t, CommandRing::kPopBuffer> out;
    std::thread consumer([&] {
        // The order of the two checks matters: done is set after all producers are joined, so once
        // it reads true, an empty ring stays empty and nothing is left behind.
        while (!done.load() || !ring.empty()) {
            const std::size_t n = ring.pop(out);
            if (n != 0) {
                // Producer t sends 40 + t bytes of value t, for example 42 bytes of 2. A frame
                // mixed from two producers would break this match.
                ASSERT_EQ(n, 40u + out[0]);
                ++popped;
            }
        }
    });
    for (auto& p : producers) {
        p.join();
    }
    done.store(true);
    consumer.join();
    // The plain int popped is written by the consumer thread alone and read here after its join,
    // so it needs no atomic.
    EXPECT_EQ(popped, accepted.load());
}

TEST(DataQueue, FetchCutsToCapacityAndReportsTheFullLength) {
    DataQueue q;
    ASSERT_TRUE(q.append({5, -1, 0x41, std::string(30, 'x')}));
    ASSERT_TRUE(q.append({6, 7, 1, "second"}));
    char buffer[16];
    std::memset(buffer, 'Z', sizeof buffer);
    std::int32_t from = 0, to = 0, kind = 0;
    // The return value is the whole length, 30, although 10 bytes are copied. The entry is used up
    // all the same: the next fetch gives "second", and the cut-off 20 bytes can't be fetched
    // again.
    EXPECT_EQ(q.fetch(buffer, 10, &from, &to, &kind), 30u);
    EXPECT_EQ(std::string(buffer, 10), std::string(10, 'x'));
    EXPECT_EQ(buffer[10], 'Z');  // nothing beyond the capacity is touched
    EXPECT_EQ(from, 5);
    EXPECT_EQ(to, -1);
    EXPECT_EQ(kind, 0x41);
    // capacity larger than the text: zero-filled over the whole capacity
    std::memset(buffer, 'Z', sizeof buffer);
    // The three out pointers may be null when the caller wants the text alone.
    EXPECT_EQ(q.fetch(buffer, sizeof buffer, nullptr, nullptr, nullptr), 6u);
    EXPECT_EQ(std::string(buffer, 6), "second");
    for (std::size_t i = 6; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], 0) << i;
    }
    EXPECT_EQ(q.fetch(buffer, sizeof buffer, &from, &to, &kind), 0u);
}

TEST(DataQueue, IsBounded) {
    DataQueue q;
    for (std::size_t i = 0; i < DataQueue::kMaxEntries; ++i) {
        ASSERT_TRUE(q.append({1, 0, 0, "a"}));
    }
    // A full queue turns the new entry away and its size stays at the limit.
    EXPECT_FALSE(q.append({1, 0, 0, "b"}));
    EXPECT_EQ(q.size(), DataQueue::kMaxEntries);
}

TEST(SessionSettings, StoresByCode) {
    SessionSettings s;
    const std::int32_t width = 642, codec = 7, type = 144;
    // Setting the width also sets the height, at 3/4 of it in whole numbers: 642 * 3 / 4 = 481.
    // The height is checked below without being set here.
    EXPECT_TRUE(s.set(PARAM_VIDEO_WIDTH, &width, 4));
    EXPECT_TRUE(s.set(PARAM_VIDEO_CODEC, &codec, 4));
    EXPECT_TRUE(s.set(PARAM_PROXY_TYPE, &type, 4));
    const std::string host(80, 'h');
    // Of these 80 characters 64 are kept. The user name after it ends at its first zero byte,
    // although the length given is 8.
    EXPECT_TRUE(s.set(PARAM_PROXY_HOST, host.c_str(), 80));
    EXPECT_TRUE(s.set(PARAM_PROXY_USER, "bob\0junk", 8));
    const std::int32_t stored = 99;
    // A known code without a field of its own lands in otherInts under its number, while an
    // unknown one such as 4242 is refused.
    EXPECT_TRUE(s.set(1041, &stored, 4));
    EXPECT_FALSE(s.set(4242, &stored, 4));
    int marker = 0;
    EXPECT_TRUE(s.set(PARAM_EVENT_USER, &marker, 4));
    const auto v = s.snapshot();
    EXPECT_EQ(v.videoHeight, 481);
    EXPECT_EQ(v.videoCodec, 7);  // any value but 0 and 1 selects XVID
    EXPECT_EQ(v.videoCodecFlag(), 0);
    EXPECT_EQ(v.proxyType, 144);
    EXPECT_EQ(v.proxyHost, std::string(64, 'h'));
    EXPECT_EQ(v.proxyUser, "bob");
    EXPECT_EQ(v.otherInts.at(1041), 99);
    EXPECT_EQ(v.eventUser, &marker);
    // a null pointer value clears a pointer code
    EXPECT_TRUE(s.set(PARAM_EVENT_USER, nullptr, 0));
    EXPECT_EQ(s.snapshot().eventUser, nullptr);
}

// A pointer value may be a tag or a handle, not an address: it is stored as given
// and never read through, whatever length comes with it.
TEST(SessionSettings, PointerCodesKeepTheValueItself) {
    SessionSettings s;
    const std::vector<int> codes = {PARAM_VIDEO_USER,
                                    776,
                                    777,
                                    784,
                                    785,
                                    PARAM_VIDEO_CALLBACK,
                                    801,
                                    802,
                                    803,
                                    804,
                                    1280,
                                    1281,
                                    PARAM_EVENT_CALLBACK,
                                    PARAM_EVENT_USER};
    const auto tag = [](int code) {
        // Each code gets its own value, 776 for example 16 + 1552 = 1568, so a value stored under
        // the wrong code shows up.
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x10 + code * 2));
    };
    for (int len : {0, 4, 8}) {
        for (int code : codes) {
            EXPECT_TRUE(s.set(code, tag(code), len)) << code << " len " << len;
        }
        const auto v = s.snapshot();
        EXPECT_EQ(v.videoUser, tag(PARAM_VIDEO_USER));
        EXPECT_EQ(reinterpret_cast<void*>(v.videoCallback), tag(PARAM_VIDEO_CALLBACK));
        EXPECT_EQ(reinterpret_cast<void*>(v.eventCallback), tag(PARAM_EVENT_CALLBACK));
        EXPECT_EQ(v.eventUser, tag(PARAM_EVENT_USER));
        for (int code : {776, 777, 784, 785, 801, 802, 803, 804, 1280, 1281}) {
            EXPECT_EQ(v.otherPointers.at(code), tag(code)) << code;
        }
    }
}

TEST(SessionSettings, LoadTimeDefaults) {
    const auto v = SessionSettings().snapshot();
    EXPECT_EQ(v.proxyType, 128);
    EXPECT_EQ(v.audio, 1);
    EXPECT_EQ(v.videoWidth, 320);
    EXPECT_EQ(v.videoHeight, 240);
    EXPECT_EQ(v.videoFps, 25);
    EXPECT_EQ(v.videoBitrate, 256);
    EXPECT_EQ(v.videoCodecFlag(), 1);
    EXPECT_EQ(v.otherInts.at(260), 1);
    EXPECT_EQ(v.otherInts.at(769), 4);
    float f = 0;
    // The slot of code 1044 holds the bits of a float, not a whole number, so they are copied over
    // instead of converted.
    std::memcpy(&f, &v.otherInts.at(1044), 4);
    EXPECT_EQ(f, 10000.0f);
    EXPECT_EQ(v.playoutDelayMs, 1500);
    EXPECT_EQ(v.captureDepth, 24);
}

}  // namespace

}  // namespace parla::viewlib::test
