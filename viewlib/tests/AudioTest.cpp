// The session's audio path without devices: the capture time grid, the wire
// prefix and the sender ring, the speaker slots' mix, levels and mute, the
// delayed play-out, and the stored language and device index. Time comes
// from a ManualClock; the Speex codec and jitter buffers are the real ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Support.h"
#include "media/Osmo.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "protocol/Wire.h"
#include "testsupport/TempDir.h"
#include "viewlib/audio/AudioEngine.h"
#include "viewlib/audio/AudioSender.h"
#include "viewlib/audio/LatencyTrace.h"
#include "viewlib/audio/SpeakerJitterSet.h"
#include "viewlib/audio/TurnAligner.h"
#include "viewlib/session/SessionSettings.h"

namespace parla::viewlib::test {

using namespace parla::viewlib;
namespace proto = parla::protocol;

namespace {

// One block of interleaved stereo with the same sample on both channels. offset counts frames, not
// samples, so a caller can continue the wave's phase from one block to the next.
std::vector<std::int16_t> tone(int frequency, int amplitude, int offset = 0) {
    std::vector<std::int16_t> v(kAudioBlockSamples);
    for (int i = 0; i < kAudioBlockSamples / 2; ++i) {
        const double t = static_cast<double>(i + offset) / kAudioRate;
        const auto s = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * frequency * t));
        v[2 * i] = s;
        v[2 * i + 1] = s;
    }
    return v;
}

// Records what the engine hands to its send hook.
struct HookRecorder {
    // What the hook answers: a slot above 0 means on the mic, 0 means off it. Tests change it
    // between blocks.
    int slot = 1;
    std::vector<std::uint32_t> stamps;
    std::vector<std::vector<std::uint8_t>> blocks;
    static int hook(void* self, const std::uint8_t* data, int length, std::uint32_t ts) {
        auto* r = static_cast<HookRecorder*>(self);
        // A call with null data carries no block and just asks for the slot, so it is answered but
        // not recorded.
        if (data != nullptr) {
            r->stamps.push_back(ts);
            r->blocks.emplace_back(data, data + length);
        }
        return r->slot;
    }
};

// With no devices and no timer, blocks enter through feed() alone and time moves only with the
// test's clock, which makes the stamps exact.
AudioEngineOptions deviceless() {
    AudioEngineOptions o;
    o.openDevices = false;
    o.externalCapture = true;
    o.runTimer = false;
    return o;
}

// Takes the matching level messages out of the queue and puts the others back in their order.
// Counting the same kind twice therefore gives only what was posted in between, and counting one
// kind leaves the others to be counted later.
std::size_t countLevels(platform::ThreadMessageQueue& q, std::intptr_t which) {
    std::size_t n = 0;
    platform::Message m;
    std::vector<platform::Message> keep;
    while (q.peek(m)) {
        if (m.msg == WM_SESSION_AUDIO_LEVEL && m.lParam == which) {
            ++n;
        } else {
            keep.push_back(m);
        }
    }
    for (const auto& k : keep) {
        q.post(k.msg, k.wParam, k.lParam);
    }
    return n;
}

}  // namespace

TEST(CaptureGrid, StampsFollowTheFortyMillisecondGrid) {
    struct Step {
        std::int64_t now;
        std::optional<std::int64_t> stamp;
    };
    // Each block is expected 40 ms after the last stamp given. After 1120 that is 1160; the block
    // at 1030 is dropped and leaves it so, which is why the one at 1165 still gets 1160. The block
    // at 1400 is 200 ms past the expected 1200 and becomes the new start, so 1440 follows.
    const std::vector<Step> steps = {
        {1000, 1000},                // first block: the grid starts at its arrival
        {1040, 1040},                // 40 ms later: 40 ms apart
        {1075, 1080},                // a little early: on the grid
        {1125, 1120},                // a little late: on the grid
        {1160 - 130, std::nullopt},  // 130 ms early: dropped, grid unchanged
        {1165, 1160},
        {1200 + 200, 1400},  // 200 ms late: the grid restarts at the arrival
        {1440, 1440},
    };
    CaptureGrid grid;
    for (const Step& s : steps) {
        EXPECT_EQ(grid.stamp(s.now), s.stamp) << "at " << s.now;
    }
}

TEST(AudioEngine, EncodesOnTheGridWhileOnMicAndPostsEveryFourthLevel) {
    SessionSettings settings;
    platform::ManualClock clock(5000);
    platform::ThreadMessageQueue levels;
    AudioEngine engine(settings, clock, &levels, deviceless());
    engine.start(0);
    ASSERT_TRUE(engine.encoderReady());
    HookRecorder rec;
    const auto block = tone(440, 8000);
    // Before the hook is connected nothing is encoded.
    EXPECT_TRUE(engine.feed(block.data(), kAudioBlockBytes));
    // The unencoded block was fed at engine time 0, so the first encoded one comes at 40.
    clock.advance(40);
    engine.connect(&HookRecorder::hook, &rec, nullptr);
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(engine.feed(block.data(), kAudioBlockBytes));
        clock.advance(40);
    }
    // Off the mic: blocks go on the grid but are not encoded.
    rec.slot = 0;
    // The engine has to learn of slot 0 without handing over data, since a data call would add an
    // eighth stamp to the seven expected below.
    engine.feed(block.data(), kAudioBlockBytes);
    ASSERT_EQ(rec.stamps.size(), 7u);
    for (std::size_t i = 1; i < rec.stamps.size(); ++i) {
        EXPECT_EQ(rec.stamps[i] - rec.stamps[i - 1], 40u);
        EXPECT_GT(rec.blocks[i].size(), 0u);
        EXPECT_LE(rec.blocks[i].size(), static_cast<std::size_t>(kAudioMaxCoded));
    }
    EXPECT_EQ(rec.stamps[0], 40u);  // ms since the engine start
    // 9 blocks: counters 1 and 5 post the own level with lParam -1.
    EXPECT_EQ(countLevels(levels, kLevelOwnMic), 2u);
    // A block of the wrong size is refused; after stop nothing is taken.
    engine.feed(block.data(), 100);
    // Still nine: the 100-byte block was not counted.
    EXPECT_EQ(engine.blocksCaptured(), 9u);
    engine.stop();
    EXPECT_FALSE(engine.feed(block.data(), kAudioBlockBytes));
}

TEST(AudioEngine, EncoderFailureSwitchesSendingAndPlayingOffForLaterSessions) {
    struct Case {
        std::int32_t language;
        const char* text;
        const char* caption;
    };
    for (const Case& c :
         std::vector<Case>{{kLanguageEnglish, "Audio codec error!", "Error"},
                           {kLanguageChinese, "音频编码器初始化失败！", "错误提示"}}) {
        SessionSettings settings;
        settings.setLanguage(c.language);
        std::vector<std::pair<std::string, std::string>> boxes;
        // The replacement records the box instead of showing one, and answers OK at once so that
        // start() can return.
        auto old = platform::setMessageBoxPresenter(
            [&](const std::string& text, const std::string& caption, unsigned flags) {
                EXPECT_TRUE(flags & platform::kMbIconError);
                boxes.emplace_back(text, caption);
                return static_cast<int>(platform::kIdOk);
            });
        AudioEngineOptions o = deviceless();
        o.codecType = 0;  // no such codec
        platform::ManualClock clock;
        AudioEngine engine(settings, clock, nullptr, o);
        engine.start(0);
        // Restored before the first ASSERT, because a failed ASSERT leaves the function and the
        // presenter would go on referring to the local boxes.
        platform::setMessageBoxPresenter(old);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].first, c.text);
        EXPECT_EQ(boxes[0].second, c.caption);
        // The engine writes the failure back into the shared settings, so an engine built on them
        // later starts with both flags at 0.
        EXPECT_EQ(settings.snapshot().audioSend, 0);
        EXPECT_EQ(settings.snapshot().audioPlay, 0);
        // This session's capture stops as well.
        HookRecorder rec;
        // The recorder answers slot 1, so being off the mic cannot be the reason that nothing is
        // captured or encoded.
        engine.connect(&HookRecorder::hook, &rec, nullptr);
        const auto block = tone(440, 8000);
        engine.feed(block.data(), kAudioBlockBytes);
        EXPECT_EQ(engine.blocksCaptured(), 0u);
        EXPECT_TRUE(rec.stamps.empty());
    }
}

TEST(AudioEngine, PlaysSilenceEveryTurnWithNobodyOnMic) {
    SessionSettings settings;
    // The tap is called from the engine's playback while the test body looks at the same vector,
    // so both sides take this mutex.
    std::mutex m;
    std::vector<std::vector<std::int16_t>> played;
    AudioEngineOptions o = deviceless();
    o.runTimer = true;  // the real 40 ms timer and PlaybackThread
    o.tap = [&](const std::int16_t* pcm, int bytes) {
        std::lock_guard lock(m);
        // The tap gets a length in bytes; halving it gives the count of 16-bit samples.
        played.emplace_back(pcm, pcm + bytes / 2);
    };
    platform::ThreadMessageQueue levels;
    // Declared before the engine, and so destroyed after it: the engine is given a pointer to this
    // set.
    SpeakerJitterSet speakers(platform::steadyClock(), &levels, 0);
    AudioEngine engine(settings, platform::steadyClock(), &levels, o);
    engine.start(0);
    engine.connect(nullptr, nullptr, &speakers);
    // Eight turns of 40 ms take about a third of a second in real time, hence the polling rather
    // than a fixed sleep.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return played.size() >= 8;
    }));
    engine.stop();
    // Read after stop() and compared again after the sample loop, so a playback thread still
    // running would show as a higher count.
    const std::uint64_t afterStop = engine.blocksPlayed();
    std::lock_guard lock(m);
    for (const auto& b : played) {
        ASSERT_EQ(b.size(), static_cast<std::size_t>(kAudioBlockSamples));
        for (std::int16_t s : b) {
            ASSERT_EQ(s, 0);
        }
    }
    EXPECT_EQ(engine.blocksPlayed(), afterStop);
}

TEST(AudioBlock, LevelFormula) {
    struct Case {
        std::int16_t value;
        int level;
    };
    // The cases agree with 100 * log2(|value|) / 15 cut to an integer: 32768 is 2^15 and gives
    // 100, 1 gives 0, and 328 gives 8.36 / 15, or 55.7, so 55.
    for (const Case& c : std::vector<Case>{{-32768, 100}, {1, 0}, {-1, 0}, {328, 55}}) {
        const std::vector<std::int16_t> block(kAudioBlockSamples, c.value);
        EXPECT_EQ(blockLevel(block), c.level) << c.value;
    }
    const std::vector<std::int16_t> silence(kAudioBlockSamples, 0);
    // Zero has no finite logarithm, so silence gives a hugely negative level. That keeps it apart
    // from a block of ones, whose level is 0.
    EXPECT_LT(blockLevel(silence), -1000000);
}

TEST(AudioBlock, MixIsSymmetricAndStaysInRange) {
    EXPECT_EQ(mixSample(-20000, -20000), -mixSample(20000, 20000));
    // A plain sum would be 40000, beyond 16 bits. The result agrees with a + b - a * b / 32767 in
    // integers: 40000 - 12207 = 27793. The same sum for two samples of 32767 is 65534 - 32767 =
    // 32767.
    EXPECT_EQ(mixSample(20000, 20000), 27793);
    struct Case {
        std::int16_t b, a, expected;
    };
    for (const Case& c : std::vector<Case>{{0, 1234, 1234},
                                           {1234, 0, 1234},
                                           {-32768, -32768, -32767},
                                           {32767, 32767, 32767},  // kept, not wrapped
                                           {32767, -32768, 32766},
                                           {-100, 100, 0}}) {
        EXPECT_EQ(mixSample(c.b, c.a), c.expected) << c.b << " " << c.a;
    }
    // The uneven steps spread 66 by 65 pairs over the whole range without trying all 2^32. The
    // counters are ints, so stepping past 32767 ends the loops instead of wrapping.
    for (int b = -32768; b <= 32767; b += 997) {
        for (int a = -32768; a <= 32767; a += 1009) {
            const int r = mixSample(static_cast<std::int16_t>(b), static_cast<std::int16_t>(a));
            // Never a sign opposite to both inputs (a wrapped result).
            if (a > 0 && b > 0) {
                ASSERT_GT(r, 0) << a << " " << b;
            }
            if (a < 0 && b < 0) {
                ASSERT_LT(r, 0) << a << " " << b;
            }
        }
    }
}

TEST(AudioPrefix, SlotTimestampAndFlagBits) {
    AudioPrefix p;
    p.slot = 2;
    p.timestamp = 0x10000000u + 1234;  // modulo 2^28
    // The slot is stored less one in the top three bits, the timestamp in the next 28 and the flag
    // in the lowest. Slot 2 with time 1234 therefore gives the word 0x200009A4.
    EXPECT_EQ(p.word() >> 29, 1u);
    EXPECT_EQ((p.word() >> 1) & 0x0FFFFFFFu, 1234u);
    EXPECT_EQ(p.word() & 1u, 0u);
    std::uint8_t bytes[4];
    p.write(bytes);
    EXPECT_EQ(bytes[0] >> 5, 1);  // big-endian: top three bits 001
    const AudioPrefix back = AudioPrefix::read(bytes);
    EXPECT_EQ(back.slot, 2);
    // The timestamp keeps 28 bits, so a count in milliseconds starts again from 0 after about 3.1
    // days.
    EXPECT_EQ(back.timestamp, 1234u);
    // All three top bits set mean 7, hence slot 8, the highest the prefix can name.
    EXPECT_EQ(AudioPrefix::fromWord(0xE0000001u).slot, 8);
    EXPECT_TRUE(AudioPrefix::fromWord(0xE0000001u).flag);
}

class AudioSenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NetInitial();
        // A real UDP handle aimed at the local sink, so the tests check the bytes that leave the
        // socket rather than the sender's internal state.
        handle_ = NetOpen("127.0.0.1", sink_.port(), NET_PROTO_UDP, nullptr, 0, 128, "", "", 0,
                          nullptr, 0);
        ASSERT_NE(handle_, 0);
        channel_ = std::make_unique<Channel>(handle_);
    }
    UdpSink sink_;
    NetHandle handle_ = 0;
    std::unique_ptr<Channel> channel_;
    platform::ManualClock clock_{100000};
};

TEST_F(AudioSenderTest, SlotTwoPacketsCarryPrefixAndSpeexBytes) {
    AudioSender sender(77, *channel_, clock_, nullptr);
    // With null data the hook just reports the slot, which is 0 until the token arrives.
    EXPECT_EQ(AudioSender::hook(&sender, nullptr, 0, 0), 0);
    // The id 77 is the sender's own, so this grants it slot 2. The same call with id 78 further
    // down takes the slot away.
    sender.tokenStatus(2, 77, true);
    EXPECT_EQ(sender.slot(), 2);
    const std::uint8_t speex[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(AudioSender::hook(&sender, speex, 5, 4000), 2);
    ASSERT_TRUE(sender.sendOne());
    const auto packet = sink_.recv();
    ASSERT_TRUE(packet);
    // The stream header, four bytes of slot and timestamp, then the five coded bytes unchanged.
    ASSERT_EQ(packet->size(), proto::kStreamHeaderSize + 4 + 5);
    proto::StreamHeader h;
    ASSERT_EQ(proto::StreamHeader::decode(*packet, h), proto::Error::kNone);
    EXPECT_EQ(h.payloadType, proto::PT_AUDIO);
    EXPECT_EQ(h.sequence, 1);
    const std::uint8_t* p = packet->data() + proto::kStreamHeaderSize;
    EXPECT_EQ(p[0] >> 5, 0b001);
    EXPECT_EQ(AudioPrefix::read(p).timestamp, 4000u);
    EXPECT_EQ(std::vector<std::uint8_t>(p + 4, p + 9), std::vector<std::uint8_t>(speex, speex + 5));
    // Another member takes slot 2: sending stops, queued entries are discarded.
    AudioSender::hook(&sender, speex, 5, 4040);
    sender.tokenStatus(2, 78, true);
    EXPECT_EQ(sender.slot(), 0);
    // The entry stamped 4040 was queued while the slot was still held. sendOne() returns true for
    // it although nothing goes out, so its result does not mean that a packet was sent; the count
    // staying at 1 shows that.
    ASSERT_TRUE(sender.sendOne());
    EXPECT_EQ(sender.sent(), 1u);
}

TEST_F(AudioSenderTest, FullRingLosesTheOldestEntry) {
    AudioSender sender(5, *channel_, clock_, nullptr);
    sender.setSlot(1);
    // The bound is inclusive, so one entry more than the ring holds is queued. The entry stamped 0
    // is pushed out and the first packet sent carries 40.
    for (std::uint32_t i = 0; i <= AudioSender::kRingEntries; ++i) {
        const std::uint8_t b = static_cast<std::uint8_t>(i);
        sender.onHook(&b, 1, i * 40);
    }
    EXPECT_EQ(sender.ringSize(), static_cast<std::size_t>(AudioSender::kRingEntries));
    ASSERT_TRUE(sender.sendOne());
    const auto packet = sink_.recv();
    ASSERT_TRUE(packet);
    EXPECT_EQ(AudioPrefix::read(packet->data() + proto::kStreamHeaderSize).timestamp, 40u);
}

TEST_F(AudioSenderTest, KeepAliveAfterFifteenQuietSeconds) {
    AudioSender sender(5, *channel_, clock_, nullptr);
    // Exactly kKeepAliveMs of quiet is not enough; one millisecond more is. The null calls are
    // what give the sender its chance to check the time.
    clock_.advance(AudioSender::kKeepAliveMs);
    AudioSender::hook(&sender, nullptr, 0, 0);
    EXPECT_EQ(sender.keepAlives(), 0u);
    clock_.advance(1);
    AudioSender::hook(&sender, nullptr, 0, 0);
    AudioSender::hook(&sender, nullptr, 0, 0);
    // Two calls at the same instant give one packet, since sending it starts the quiet period
    // again.
    EXPECT_EQ(sender.keepAlives(), 1u);
    const auto packet = sink_.recv();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), proto::kKeepAliveSize);
    proto::StreamHeader h;
    ASSERT_EQ(proto::StreamHeader::decode(*packet, h), proto::Error::kNone);
    EXPECT_EQ(h.payloadType, proto::PT_KEEPALIVE);
    EXPECT_EQ(h.sequence, 1);
}

// Encoded blocks of a tone, as a speaker on a slot would send them.
class SpeakerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        codec_ = OsmoCreateAudioCodec(3);
        // 16-bit PCM, two channels at 16000 frames a second: 4 bytes a frame make 64000 bytes a
        // second, so a 40 ms block holds 2560 bytes.
        WAVEFORMATEX pcm{1, 2, 16000, 64000, 4, 16, 0};
        WAVEFORMATEX coded = pcm;
        coded.nAvgBytesPerSec = 5275;
        ASSERT_NE(OsmoInitializeAudioCodec(codec_, 1, &pcm, sizeof pcm, &coded, sizeof coded), 0);
    }
    void TearDown() override { OsmoDestroyAudioCodec(codec_); }

    std::vector<std::uint8_t> packet(int slot, std::uint32_t ts) {
        // 16 frames pass in each millisecond at 16000 Hz, so the offset makes packets with
        // successive timestamps carry one unbroken tone.
        const auto block = tone(500, 10000, static_cast<int>(ts) * 16);
        std::vector<std::uint8_t> out(4 + 10000);
        // Holds the room in the buffer on entry and the coded size on return. The first four bytes
        // are left free for the prefix, which is written afterwards.
        std::int32_t len = 10000;
        // EXPECT rather than ASSERT, because ASSERT works only in functions that return void.
        EXPECT_NE(
            OsmoAudioCodecEncode(codec_, block.data(), kAudioBlockBytes, out.data() + 4, &len), 0);
        AudioPrefix p;
        p.slot = slot;
        p.timestamp = ts;
        p.write(out.data());
        out.resize(4 + static_cast<std::size_t>(len));
        return out;
    }

    void* codec_ = nullptr;
    platform::ManualClock clock_{0};
    platform::ThreadMessageQueue levels_;
    std::array<std::int16_t, kAudioBlockSamples> out_{};
};

TEST_F(SpeakerTest, MutedSlotSendsNoLevelsWhileTheMixLevelKeepsItsRhythm) {
    for (const bool mute : {false, true}) {
        // A new set for each pass, so the second pass can begin again at timestamp 0.
        // countLevels() has emptied the first pass's counts by then.
        SpeakerJitterSet speakers(clock_, &levels_, 0);
        speakers.setActive(1, true);
        speakers.setMute(1, mute);
        std::int64_t peak = 0;
        for (int turn = 0; turn < 50; ++turn) {  // two seconds
            speakers.putPacket(packet(1, static_cast<std::uint32_t>(turn * 40)));
            clock_.advance(40);
            speakers.mix(out_);
            for (std::int16_t s : out_) {
                peak = std::max<std::int64_t>(peak, std::abs(s));
            }
        }
        // Levels carry the slot less one, so 0 here is slot 1. Fifty turns give ten messages, one
        // for every five turns.
        EXPECT_EQ(countLevels(levels_, 0), mute ? 0u : 10u) << "mute " << mute;
        EXPECT_EQ(countLevels(levels_, kLevelMix), 10u) << "mute " << mute;
        if (mute) {
            EXPECT_EQ(peak, 0);
        } else {
            // Far below the tone's 10000, because the codec is lossy; the check is that the slot
            // is heard, not how exactly.
            EXPECT_GT(peak, 2000);
        }
    }
}

TEST_F(SpeakerTest, InactiveSlotsAndBadSlotsAreNotHeard) {
    SpeakerJitterSet speakers(clock_, &levels_, 0);
    std::int64_t peak = 0;
    for (int turn = 0; turn < 20; ++turn) {
        speakers.putPacket(packet(2, static_cast<std::uint32_t>(turn * 40)));  // stored, not active
        auto bad = packet(1, static_cast<std::uint32_t>(turn * 40));
        // packet() wrote slot 1 as 000 in the top three bits, so setting them all makes it slot 8.
        bad[0] |= 0xE0;  // slot 8
        speakers.putPacket(bad);
        speakers.putPacket(std::vector<std::uint8_t>{1, 2});  // shorter than the prefix
        clock_.advance(40);
        speakers.mix(out_);
        for (std::int16_t s : out_) {
            peak = std::max<std::int64_t>(peak, std::abs(s));
        }
    }
    // Of the three packets put in on each of the 20 turns, just the one for slot 2 is stored.
    // Storing does not depend on the slot being active; being heard and sending levels do.
    EXPECT_EQ(speakers.packetsStored(), 20u);
    EXPECT_EQ(peak, 0);
    EXPECT_EQ(countLevels(levels_, 1), 0u);
}

TEST_F(SpeakerTest, DelayedPacketIsHeldForFifteenHundredMilliseconds) {
    SpeakerJitterSet speakers(clock_, &levels_, 1500);
    speakers.putPacket(packet(1, 0));
    clock_.advance(1499);
    speakers.putPacket(packet(1, 40));  // an arrival drains, but nothing is old enough
    speakers.mix(out_);                 // and so does a playback turn
    EXPECT_EQ(speakers.delayedCount(), 2u);
    EXPECT_EQ(speakers.packetsStored(), 0u);
    clock_.advance(1);
    speakers.mix(out_);  // no arrival: the playback turn moves the first one
    EXPECT_EQ(speakers.packetsStored(), 1u);
    // The second packet arrived at 1499, so it is not due before 2999.
    EXPECT_EQ(speakers.delayedCount(), 1u);
}

// The next turn comes earlier while every packet waited more than the guard
// over a window, a little later after a late one, and not at all when the
// waits say nothing (a silent slot) or are already short.
TEST(TurnAligner, MovesTheTurnTowardsTheArrivals) {
    constexpr int kNone = -1;
    // A shift above 0 moves the turn earlier and shortens the waits; one below 0 moves it later.
    // With a wait of 14 the first shift is 14 - kGuardMs, which leaves a wait of exactly kGuardMs,
    // so the second window asks for nothing.
    struct Case {
        const char* what;
        int wait;    // each turn's wait; kNone: no packet was there
        int late;    // one packet this late in the window; 0: none
        int spread;  // every other wait is this much longer
        int first;   // the shift after the first (short) window
        int next;    // after the following full window
    } cases[] = {
        {"long waits: earlier by at most the step", 38, 0, 0, TurnAligner::kMaxEarlierMs, 14},
        {"waits above the guard", 14, 0, 0, 14 - TurnAligner::kGuardMs, 0},
        {"waits near the guard: no change", TurnAligner::kGuardMs + 1, 0, 0, 0, 0},
        {"a late packet: later, by a small step", 20, 3, 0,
         -std::min(3 + TurnAligner::kGuardMs, TurnAligner::kMaxLaterMs),
         -std::min(3 + TurnAligner::kGuardMs, TurnAligner::kMaxLaterMs)},
        {"spread waits: a quarter of the spread more guard", 14, 0, 20,
         14 - TurnAligner::kGuardMs - 5, 0},
        {"no packets: no change", kNone, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TurnAligner a;
        int wait = c.wait;
        auto window = [&](int turns) {
            int shift = 0;
            for (int t = 0; t < turns; ++t) {
                if (wait != kNone) {
                    // With a spread of 20 the waits alternate between 14 and 34. A quarter of the
                    // spread, 5, is added to the guard, so the first shift is 14 - kGuardMs - 5
                    // and the next is 0.
                    a.onTime(wait + (t % 2) * c.spread);
                }
                // The late packet comes on top of the on-time one of the same turn, and again in
                // each window. That is why the expected shift is the same both times.
                if (c.late > 0 && t == 2) {
                    a.late(c.late);
                }
                const int s = a.turn();
                EXPECT_TRUE(s == 0 || t == turns - 1) << "only at the window's end";
                shift += s;
            }
            return shift;
        };
        const int first = window(TurnAligner::kFirstWindowTurns);
        EXPECT_EQ(first, c.first);
        if (wait != kNone) {
            // Plays the caller's part: the aligner only asks for a shift, and the next waits have
            // to reflect it. A negative shift makes them longer.
            wait -= first;  // the turn moved: packets wait that much less
        }
        EXPECT_EQ(window(TurnAligner::kWindowTurns), c.next);
    }
}

// The speakers' side: the packets' arrival times against the turns that take
// them; the delayed play-out keeps its pace.
TEST_F(SpeakerTest, TurnsFollowTheArrivalsOfWhatTheyPlay) {
    struct Case {
        std::int64_t delayMs;
        int waitMs;  // from a packet's arrival to the turn that takes it
        int shift;   // asked for after the first window
    } cases[] = {
        {0, 30, TurnAligner::kMaxEarlierMs},
        {0, 12, 12 - TurnAligner::kGuardMs},
        {0, 5, 0},
        {1500, 30, 0},
    };
    // Kept outside the loop so that the timestamps advance in step with clock_, which also runs on
    // from case to case.
    std::uint32_t ts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("delay " + std::to_string(c.delayMs) + " wait " + std::to_string(c.waitMs));
        SpeakerJitterSet speakers(clock_, &levels_, c.delayMs);
        speakers.setActive(1, true);
        int shift = 0;
        for (int turn = 0; turn < TurnAligner::kFirstWindowTurns; ++turn) {
            speakers.putPacket(packet(1, ts));
            ts += 40;
            // Each turn is still 40 ms long; waitMs only decides how far into it the mix comes
            // after the arrival. With 30 the packet waits 30 ms and the last 10 pass after the
            // mix.
            clock_.advance(c.waitMs);
            speakers.mix(out_);
            // Taken on every turn and summed, so the result is the same whichever turn of the
            // window reports the shift.
            shift += speakers.takeTurnShiftMs();
            clock_.advance(40 - c.waitMs);
        }
        EXPECT_EQ(shift, c.shift);
    }
}

// The latency trace writes nothing until a file is named; then the stages of
// a block carry the block's timestamp, the one the receiver sees too.
TEST_F(SpeakerTest, LatencyTraceMarksTheStagesOfABlockOnlyWhenOn) {
    const std::string path = ::testing::TempDir() + "voice-latency.trace";
    auto lines = [&] {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            // Keeps the first two words of a line, the stage and the block's timestamp, and cuts
            // off the rest.
            out.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
        }
        return out;
    };
    SpeakerJitterSet speakers(clock_, &levels_, 0);
    speakers.setActive(1, true);
    speakers.putPacket(packet(1, 0));  // trace off: nothing
    ASSERT_TRUE(LatencyTrace::open(path.c_str()));
    speakers.putPacket(packet(1, 40));
    speakers.putPacket(packet(2, 80));  // slot 2 is not traced
    // Gives the "out" line, whose timestamp is asked back from the set below because the jitter
    // buffer decides what is played.
    speakers.mix(out_);

    SessionSettings settings;
    platform::ManualClock clock(5000);
    AudioEngine engine(settings, clock, nullptr, deviceless());
    engine.start(0);
    HookRecorder rec;
    engine.connect(&HookRecorder::hook, &rec, nullptr);
    const auto block = tone(440, 8000);
    clock.advance(80);
    engine.feed(block.data(), kAudioBlockBytes);
    ASSERT_EQ(rec.stamps.size(), 1u);
    // The stamp the hook received is the one expected in both the "cap" and the "enc" line, which
    // ties the two stages to one block.
    const std::string ts = std::to_string(rec.stamps[0]);
    // A null path turns the trace off and counts as success, so the packet stamped 120 leaves no
    // line.
    ASSERT_TRUE(LatencyTrace::open(nullptr));
    speakers.putPacket(packet(1, 120));  // off again
    engine.stop();
    // The whole list is compared, so the packets stamped 0 and 120 and the one on slot 2 would
    // show up as extra lines.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "recv 40", "out " + std::to_string(speakers.lastOutTimestamp()),
                           "cap " + ts, "enc " + ts}));
    EXPECT_FALSE(LatencyTrace::on());
    EXPECT_FALSE(LatencyTrace::open("/nonexistent-folder/trace")) << "an unwritable file";
}

class StoredValuesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string before setenv(), which may invalidate the pointer that getenv()
        // returned.
        old_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    // A variable that was unset comes back as empty, which the XDG rules treat the same way.
    void TearDown() override { setenv("XDG_CONFIG_HOME", old_.c_str(), 1); }
    testsupport::TempDir tmp_{"viewlib-registry"};
    // Initialised from tmp_, so it has to be declared after it.
    const std::filesystem::path dir_ = tmp_.path();
    std::string old_;
};

TEST_F(StoredValuesTest, LanguageAndDeviceIndex) {
    // The store starts out empty, so this call takes the missing-value path and writes "ch", which
    // the next check reads back.
    EXPECT_EQ(storedLanguage(), kLanguageChinese);
    EXPECT_EQ(platform::Registry::readString("SYSTEM\\CLARVO", "Lang"), "ch");
    EXPECT_EQ(std::filesystem::status(platform::Registry::path()).permissions() &
                  std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    struct Case {
        const char* stored;
        std::int32_t language;
    };
    // An empty string is a stored value, not a missing one, yet it still gives Chinese because
    // only "en" in any case gives English.
    for (const Case& c : std::vector<Case>{{"EN", kLanguageEnglish},
                                           {"en", kLanguageEnglish},
                                           {"fr", kLanguageChinese},
                                           {"", kLanguageChinese}}) {
        ASSERT_TRUE(platform::Registry::writeString("SYSTEM\\CLARVO", "Lang", c.stored));
        EXPECT_EQ(storedLanguage(), c.language) << c.stored;
    }
    EXPECT_EQ(AudioEngine::storedDeviceIndex(), 0);
    // Like the language, a missing index is written back as its default, 0, by the call that
    // looked for it.
    EXPECT_EQ(platform::Registry::readDword("SYSTEM\\CLARVO\\AUDIOPARAM", "DeviceIdx"), 0u);
    ASSERT_TRUE(platform::Registry::writeDword("SYSTEM\\CLARVO\\AUDIOPARAM", "DeviceIdx", 3));
    EXPECT_EQ(AudioEngine::storedDeviceIndex(), 3);
    // A text stored under the same name replaces the number, and reading it as a number gives no
    // value rather than 0.
    ASSERT_TRUE(platform::Registry::writeString("SYSTEM\\CLARVO\\AUDIOPARAM", "DeviceIdx", "x"));
    EXPECT_EQ(platform::Registry::readDword("SYSTEM\\CLARVO\\AUDIOPARAM", "DeviceIdx"),
              std::nullopt);
}

}  // namespace parla::viewlib::test
