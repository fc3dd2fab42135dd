// One consumer of the capture hub's encoded units: 16 buffers of 200 000
// bytes with a free-buffer and a filled-buffer semaphore, so that at most 15
// units wait. A push that finds no free buffer within its wait clears the
// accepting flag; the slot then takes nothing until the next key unit.
// One producer (the frame callback) and one consumer (the VideoSender).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <span>

namespace parla::viewlib {

class SubscriberSlot {
  public:
    static constexpr int kBuffers = 16;
    static constexpr int kMaxWaiting = kBuffers - 1;
    static constexpr std::size_t kUnitCapacity = 200000;
    enum Kind : int { kFree = 0, kEncodedUnits = 1 };

    SubscriberSlot() = default;
    ~SubscriberSlot();
    SubscriberSlot(const SubscriberSlot&) = delete;
    SubscriberSlot& operator=(const SubscriberSlot&) = delete;

    // Takes the slot for encoded units; allocates its buffers. False when taken.
    bool open();
    // Frees the slot; no producer or consumer may be inside it.
    void close();
    int kind() const { return kind_.load(); }
    bool accepting() const { return accepting_.load(); }

    // Producer: offers a unit with the accepting rule. True when queued.
    bool offer(std::span<const std::uint8_t> unit, bool key, std::chrono::milliseconds wait);
    // Consumer: the oldest unit into out; its length, 0 when none came within wait.
    std::size_t pop(std::span<std::uint8_t> out, std::chrono::milliseconds wait);
    int waiting() const;

  private:
    struct Queue {
        std::counting_semaphore<kMaxWaiting> free{kMaxWaiting};
        std::counting_semaphore<kMaxWaiting> filled{0};
        std::array<std::uint32_t, kBuffers> lengths{};
        std::unique_ptr<std::uint8_t[]> bytes =
            std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(kBuffers) * kUnitCapacity);
        int write = 0;  // producer only
        int read = 0;   // consumer only
        std::atomic<int> count{0};
    };

    std::atomic<int> kind_{kFree};
    std::atomic<bool> accepting_{true};
    std::unique_ptr<Queue> queue_;
};

}  // namespace parla::viewlib
