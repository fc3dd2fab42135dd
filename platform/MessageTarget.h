// Window and thread messages: a message number with two word-sized arguments,
// posted to a target that handles it later on its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace parla::platform {

struct Message {
    std::uint32_t msg = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

// Anything that accepts posted messages (a window, a thread's queue).
// post() never blocks for long and may be called from any thread.
class MessageTarget {
  public:
    virtual ~MessageTarget() = default;
    // Returns false when the target no longer accepts messages.
    virtual bool post(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) = 0;
};

// A thread's message queue. Any thread posts; the owning thread gets.
class ThreadMessageQueue final : public MessageTarget {
  public:
    bool post(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) override;

    // Takes the oldest message whose number lies in [first, last] (both 0: any
    // message). Waits at most timeoutMs (negative: forever). Returns false on
    // time-out or once the queue is closed and holds no matching message.
    bool get(Message& out, std::uint32_t first = 0, std::uint32_t last = 0, int timeoutMs = -1);
    // Like get() without waiting.
    bool peek(Message& out, std::uint32_t first = 0, std::uint32_t last = 0);

    // Refuses further posts and wakes waiting getters.
    void close();
    std::size_t size() const;

  private:
    bool takeLocked(Message& out, std::uint32_t first, std::uint32_t last);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> queue_;  // guarded by mutex_
    bool closed_ = false;        // guarded by mutex_
};

}  // namespace parla::platform
