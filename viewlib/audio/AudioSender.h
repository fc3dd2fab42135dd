// Sends the own encoded audio while the own session holds a mic slot.
//
// The send hook runs on the capture thread: it prefixes each encoded block
// with the AudioPrefix, pushes it into a 100-entry ring (a full ring loses its
// oldest entry) and posts TM_AUDIO_READY to the sender thread, which sends
// the entry on the stream channel. Both also send a keep-alive when the
// stream channel has been quiet for 15 s.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "platform/Clock.h"
#include "platform/MessageTarget.h"
#include "platform/Worker.h"
#include "viewlib/audio/AudioBlock.h"
#include "viewlib/session/Channel.h"

namespace parla::viewlib {

constexpr std::uint32_t TM_AUDIO_READY = 5121;

class AudioSender {
  public:
    static constexpr int kRingEntries = 100;
    static constexpr std::int64_t kKeepAliveMs = 15000;
    static constexpr int kRingWaitMs = 60;

    // onError: called once from the sender thread when a send fails.
    AudioSender(std::int32_t ownSid, Channel& stream, const platform::Clock& clock,
                std::function<void()> onError);
    ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    void start();
    void requestStop();
    bool ended() const { return worker_.ended(); }
    void join() { worker_.join(); }

    // The engine's send hook: data null asks for the slot only. Returns the
    // current slot (0: not on mic).
    static int hook(void* self, const std::uint8_t* data, int length, std::uint32_t timestamp);
    int onHook(const std::uint8_t* data, int length, std::uint32_t timestamp);

    // MSG_TOKEN_STATUS for this session's sender.
    void tokenStatus(int token, std::int32_t sid, bool holding);
    int slot() const { return slot_.load(); }
    void setSlot(int slot) { slot_.store(slot); }

    // Thread body pieces, public for tests: one ring entry popped and sent.
    bool sendOne();
    std::size_t ringSize() const;
    std::uint64_t sent() const { return sent_.load(); }
    std::uint64_t keepAlives() const { return keepAlives_.load(); }

  private:
    struct Entry {
        std::array<std::uint8_t, kAudioEntryBytes> bytes{};
        std::uint16_t length = 0;
    };
    void push(const std::uint8_t* data, int length, std::uint32_t timestamp, int slot);
    bool pop(Entry& out);
    void keepAlive();
    void run();

    const std::int32_t ownSid_;
    Channel& stream_;
    const platform::Clock& clock_;
    std::function<void()> onError_;
    std::atomic<int> slot_{0};
    std::atomic<std::int64_t> lastSendMs_;

    mutable std::mutex ringMutex_;
    std::array<Entry, kRingEntries> ring_;  // guarded by ringMutex_
    std::size_t head_ = 0;                  // guarded by ringMutex_: oldest entry
    std::size_t count_ = 0;                 // guarded by ringMutex_

    platform::ThreadMessageQueue queue_;
    platform::Worker worker_;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> keepAlives_{0};
};

}  // namespace parla::viewlib
