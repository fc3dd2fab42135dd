// A connection of the session (control or stream channel).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "net/NetlaneLib.h"
#include "platform/Worker.h"

namespace parla::viewlib {

// A NetHandle plus its send lock. Several threads send; one thread reads.
class Channel {
  public:
    explicit Channel(NetHandle handle) : handle_(handle) {}
    ~Channel() { close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool isOpen() const { return handle_.load() != 0; }

    // Sends all bytes under the send lock (repeating NetSend after a partial
    // send, so that a frame is never cut). False on failure or when closed;
    // then *error (when given) is the system error number of the failed call,
    // 0 when there was none (channel closed).
    bool send(std::span<const std::uint8_t> bytes, int* error = nullptr);
    // NetRecv on the open handle; 0 on failure or when closed. On failure
    // *error (when given) is the system error number, 0 when the peer closed
    // the connection or the channel is closed.
    int recv(void* buffer, int length, int* error = nullptr);
    // NetClose once; wakes a reader blocked in recv().
    void close();

  private:
    std::atomic<NetHandle> handle_;
    std::mutex sendMutex_;
};

}  // namespace parla::viewlib
