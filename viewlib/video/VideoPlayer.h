// Plays the remote video of the four receive slots: fragments are joined by
// each slot's VideoAssembler into units for its CVideoPacketQueue (on the
// receiving thread); the player thread, every 10 ms, takes the units that are
// due, decodes them with the slot's decoder (made from the key unit's format
// block) and hands the pictures to the application with their sender and
// display position.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "media/Osmo.h"
#include "platform/Clock.h"
#include "platform/PeriodicTimer.h"
#include "viewlib/session/Channel.h"
#include "viewlib/video/VideoAssembler.h"
#include "viewlib/video/VideoPacketQueue.h"

namespace parla::viewlib {

// What the player reports; called on the receiving thread (gap, rate) and on
// the player thread (frames).
class VideoPlayerEvents {
  public:
    virtual ~VideoPlayerEvents() = default;
    virtual void videoGap() = 0;
    virtual void videoRate(int position, std::int32_t bytesPerSecond) = 0;
    virtual void videoFrame(const void* pixels, std::int32_t bytes, const BITMAPINFOHEADER& format,
                            std::int32_t sid, std::int32_t position) = 0;
};

class VideoPlayer {
  public:
    static constexpr int kSlots = 4;
    static constexpr int kTimerMs = 10;
    static constexpr std::size_t kPictureCapacity = 1500000;
    static constexpr std::size_t kMaxFormatBlock = 1000;

    VideoPlayer(VideoPlayerEvents& events, const platform::Clock& clock,
                std::uint32_t baseDelayMs = CVideoPacketQueue::kBaseDelayMs);
    ~VideoPlayer();
    VideoPlayer(const VideoPlayer&) = delete;
    VideoPlayer& operator=(const VideoPlayer&) = delete;

    void start();
    void requestStop() { timer_.requestStop(); }
    bool ended() const { return !timer_.running(); }
    // Joins the player thread, then lets go of the decoders.
    void join();

    // One fragment payload (fragment header and data), any receiving thread.
    void input(std::span<const std::uint8_t> fragment);
    // One turn of the player thread: every slot's due unit decoded and delivered.
    int playTurn();

    std::size_t queued(int slot) const;
    std::uint64_t unitsQueued() const { return unitsQueued_.load(); }
    std::uint64_t framesDelivered() const { return delivered_.load(); }
    std::uint64_t unitsUndecoded() const { return undecoded_.load(); }

  private:
    struct Slot {
        // Receiving side, under inputMutex_.
        VideoAssembler assembler;
        std::int32_t sid = -1;
        // Player thread only.
        std::unique_ptr<CVideoPacketQueue::Unit> unit;
        OsmoHandle decoder = nullptr;
        std::vector<std::uint8_t> decoderFormat;
        std::int32_t decoderSender = -1;
        std::int32_t lastSender = -1;
        BITMAPINFOHEADER output{};
        std::unique_ptr<std::uint8_t[]> picture;
        std::unique_ptr<CVideoPacketQueue> queue;
    };
    void decodeAndDeliver(Slot& s);
    void dropDecoder(Slot& s);

    VideoPlayerEvents& events_;
    const platform::Clock& clock_;
    std::mutex inputMutex_;
    std::array<Slot, kSlots> slots_;
    std::atomic<std::uint64_t> unitsQueued_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> undecoded_{0};
    // The 10 ms grid paces real play-out, so it runs on the steady clock.
    platform::PeriodicTimer timer_{platform::steadyClock()};
};

// 'MP42', 'XVID', 'WMV3'.
inline constexpr std::uint32_t kFourccMp42 = OSMO_FOURCC('M', 'P', '4', '2');
inline constexpr std::uint32_t kFourccXvid = OSMO_FOURCC('X', 'V', 'I', 'D');
inline constexpr std::uint32_t kFourccWmv3 = OSMO_FOURCC('W', 'M', 'V', '3');

// The uncompressed picture format of a coded format block.
BITMAPINFOHEADER pictureFormatOf(const BITMAPINFOHEADER& coded);

}  // namespace parla::viewlib
