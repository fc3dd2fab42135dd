/*
 * Carries coded blocks from the thread that calls the hook to a sender thread. The hook copies a
 * block into the ring and posts a message; the thread takes one entry per message, puts a stream
 * header in front and sends it. Both sides look at the atomic slot, so a block is neither queued
 * nor sent while the slot is 0. The first failed audio send ends the thread.
 */
#include "viewlib/audio/AudioSender.h"

#include "viewlib/audio/LatencyTrace.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/Debug.h"
#include "protocol/Wire.h"

namespace parla::viewlib {

using namespace parla::protocol;

namespace {
constexpr std::uint32_t kQuit = 18;  // WM_QUIT
// Upper end of the message range run() asks for; both kQuit and TM_AUDIO_READY (5121) have to lie
// within it.
constexpr std::uint32_t kLastMessage = 11024;
constexpr int kWaitMs = 100;
}  // namespace

AudioSender::AudioSender(std::int32_t ownSid, Channel& stream, const platform::Clock& clock,
                         std::function<void()> onError)
    : ownSid_(ownSid),
      stream_(stream),
      clock_(clock),
      onError_(std::move(onError)),
      lastSendMs_(clock.nowMs()) {}

AudioSender::~AudioSender() {
    // The worker runs on this object, so it must have ended before the ring and the queue are
    // destroyed.
    requestStop();
    worker_.join();
}

void AudioSender::start() {
    worker_.start(
        "audio-send", [this] { run(); }, platform::ThreadPriority::kTimeCritical);
}

void AudioSender::requestStop() {
    worker_.requestStop();
    // Wakes a thread waiting in get() at once; with the flag alone it could sleep on for up to
    // kWaitMs.
    queue_.post(kQuit, 0, 0);
}

int AudioSender::hook(void* self, const std::uint8_t* data, int length, std::uint32_t timestamp) {
    return static_cast<AudioSender*>(self)->onHook(data, length, timestamp);
}

int AudioSender::onHook(const std::uint8_t* data, int length, std::uint32_t timestamp) {
    const int slot = slot_.load();
    if (data != nullptr && length > 0 && slot >= 1 && slot <= 3) {
        push(data, length, timestamp, slot);
        // Posted after the push, so the woken thread finds the entry in the ring.
        queue_.post(TM_AUDIO_READY, 0, 0);
    }
    // Also reached by calls without data, which keeps the stream alive while the session is off
    // mic.
    keepAlive();
    return slot;
}

void AudioSender::keepAlive() {
    const std::int64_t now = clock_.nowMs();
    if (now - lastSendMs_.load() > kKeepAliveMs) {
        // Stamped before the send, so the next keep-alive is a full interval away even if this one
        // fails.
        lastSendMs_.store(now);
        const auto packet = buildKeepAlive(1, platform::tickCount());
        stream_.send(packet);
        keepAlives_.fetch_add(1);
    }
}

void AudioSender::push(const std::uint8_t* data, int length, std::uint32_t timestamp, int slot) {
    const auto n = static_cast<std::size_t>(std::min(length, kAudioMaxCoded));
    std::lock_guard lock(ringMutex_);
    if (count_ == ring_.size()) {  // full: the oldest entry is lost
        head_ = (head_ + 1) % ring_.size();
        --count_;
    }
    // With a full ring, head 0 and count 100 have just become 1 and 99, so (1 + 99) % 100 = 0
    // reuses the entry given up.
    Entry& e = ring_[(head_ + count_) % ring_.size()];
    AudioPrefix prefix;
    prefix.slot = slot;
    prefix.timestamp = timestamp;
    prefix.write(e.bytes.data());
    std::memcpy(e.bytes.data() + kAudioPrefixBytes, data, n);
    e.length = static_cast<std::uint16_t>(kAudioPrefixBytes + n);
    ++count_;
}

bool AudioSender::pop(Entry& out) {
    // At most 60 ms for the ring's lock (polled: the capture thread holds it
    // only for one copy).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRingWaitMs);
    while (!ringMutex_.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) {
            // sendOne() treats this like an empty ring, so a busy lock does not end the sender
            // thread.
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // try_lock() already took the mutex; the guard only adopts it, since locking it again here
    // would be undefined.
    std::lock_guard lock(ringMutex_, std::adopt_lock);
    if (count_ == 0) {
        return false;
    }
    out = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return true;
}

std::size_t AudioSender::ringSize() const {
    std::lock_guard lock(ringMutex_);
    return count_;
}

bool AudioSender::sendOne() {
    Entry entry;
    if (!pop(entry)) {
        return true;
    }
    if (slot_.load() == 0) {
        return true;  // no longer on mic: discarded
    }
    std::array<std::uint8_t, kStreamHeaderSize + kAudioEntryBytes> packet;
    StreamHeader header;
    header.payloadType = PT_AUDIO;
    header.sequence = 1;
    header.timestamp = platform::tickCount();
    header.encode(packet.data());
    std::memcpy(packet.data() + kStreamHeaderSize, entry.bytes.data(), entry.length);
    lastSendMs_.store(clock_.nowMs());
    // Only the header and the filled part of the entry go out; the rest of the array is
    // uninitialised.
    if (!stream_.send({packet.data(), kStreamHeaderSize + entry.length})) {
        return false;
    }
    if (LatencyTrace::on() && entry.length >= kAudioPrefixBytes) {
        LatencyTrace::mark(trace::kSent, AudioPrefix::read(entry.bytes.data()).timestamp);
    }
    static std::atomic<bool> first{true};
    if (first.exchange(false)) {
        char text[64];
        std::snprintf(text, sizeof text, "first_audio_send %u\n", platform::tickCount());
        platform::debugOutput(text);
    }
    sent_.fetch_add(1);
    return true;
}

void AudioSender::run() {
    while (!worker_.stopRequested()) {
        platform::Message m;
        if (!queue_.get(m, 1, kLastMessage, kWaitMs)) {
            continue;
        }
        if (m.msg == kQuit) {
            break;
        }
        if (m.msg == TM_AUDIO_READY && !sendOne()) {
            // A send that fails during a requested stop is not reported as an error.
            if (!worker_.stopRequested() && onError_) {
                onError_();
            }
            break;
        }
    }
}

// The slot follows the token. With own slot 2, another sid now holding token 2 clears it, and so
// does a release of token 2, whatever sid it names; news about token 1 for another sid changes
// nothing.
void AudioSender::tokenStatus(int token, std::int32_t sid, bool holding) {
    if (holding) {
        if (sid == ownSid_) {
            slot_.store(token);
        } else if (token == slot_.load()) {
            slot_.store(0);
        }
    } else if (token == slot_.load()) {
        slot_.store(0);
    }
}

}  // namespace parla::viewlib
