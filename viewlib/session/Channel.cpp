#include "viewlib/session/Channel.h"

#include "platform/Thread.h"

namespace parla::viewlib {

bool Channel::send(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(sendMutex_);
    while (!bytes.empty()) {
        const NetHandle h = handle_.load();
        if (h == 0) {
            return false;
        }
        const int n = NetSend(h, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) {
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

int Channel::recv(void* buffer, int length) {
    const NetHandle h = handle_.load();
    if (h == 0) {
        return 0;
    }
    return NetRecv(h, buffer, length);
}

void Channel::close() {
    const NetHandle h = handle_.exchange(0);
    if (h != 0) {
        NetClose(h);
    }
}

void Worker::start(const char* name, bool timeCritical, std::function<void()> body) {
    started_ = true;
    thread_ = std::thread([this, name, timeCritical, body = std::move(body)] {
        platform::setCurrentThreadName(name);
        if (timeCritical) {
            platform::setCurrentThreadTimeCritical();
        }
        body();
        finished_.store(true, std::memory_order_release);
    });
}

void Worker::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace parla::viewlib
