// Sends the own encoded units: takes them from its SubscriberSlot, cuts each
// into fragments of at most 1400 bytes behind a VideoFragmentHeader and sends
// them as PT_VIDEO packets on the stream channel (kept in the SendHistory
// for resend requests), or through the VideoTcpQueue when the server carries
// video on the control channel. Pauses 1 ms after every third packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/Clock.h"
#include "platform/Worker.h"
#include "viewlib/session/Channel.h"
#include "viewlib/video/SendHistory.h"
#include "viewlib/video/SubscriberSlot.h"
#include "viewlib/video/VideoTcpQueue.h"

namespace parla::viewlib {

// Prefix of an encoded unit: 4-byte timestamp (host order), key byte.
inline constexpr std::size_t kUnitPrefixSize = 5;

class VideoSender {
  public:
    static constexpr int kWaitMs = 60;
    static constexpr int kPauseEvery = 3;
    static constexpr int kPauseMs = 1;

    struct Output {
        std::function<bool(std::span<const std::uint8_t>)> stream;  // the stream channel
        SendHistory* history = nullptr;
        VideoTcpQueue* tcpQueue = nullptr;
        bool videoOnTcp = false;
    };

    VideoSender(std::int32_t ownSid, int fps, Output output, const platform::Clock& clock);
    ~VideoSender();
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    // The slot the thread takes units from (set before start()).
    void setSlot(SubscriberSlot* slot) { slot_ = slot; }
    void start();
    void requestStop() { worker_.requestStop(); }
    bool ended() const { return worker_.ended(); }
    void join() { worker_.join(); }

    void setSendingEnabled(bool on) { enabled_.store(on); }
    void setSendingPermitted(bool on) { permitted_.store(on); }
    bool sending() const { return enabled_.load() && permitted_.load(); }

    // One encoded unit (prefix, format block for key units, frame): cut and
    // sent when sending is enabled and permitted, else discarded. Returns the
    // number of packets sent.
    int sendUnit(std::span<const std::uint8_t> unit);

    std::uint16_t nextSequence() const { return sequence_; }
    std::uint16_t keyRef() const { return keyRef_; }
    std::uint64_t packetsSent() const { return packets_.load(); }
    std::uint64_t unitsSent() const { return units_.load(); }
    // The pause after every third packet (tests replace it).
    std::function<void(int ms)> pause = [](int ms) { platform::sleepMs(ms); };

  private:
    void run();

    const std::int32_t ownSid_;
    const int fps_;
    Output out_;
    const platform::Clock& clock_;
    SubscriberSlot* slot_ = nullptr;
    std::atomic<bool> enabled_{true};
    std::atomic<bool> permitted_{false};
    // Sender thread only.
    std::uint16_t sequence_ = 0;
    std::uint16_t keyRef_ = 0;
    std::unique_ptr<std::uint8_t[]> unit_;
    std::atomic<std::uint64_t> packets_{0};
    std::atomic<std::uint64_t> units_{0};
    platform::Worker worker_;
};

}  // namespace parla::viewlib
