#include "viewlib/session/Channel.h"

#include <cerrno>

namespace parla::viewlib {

bool Channel::send(std::span<const std::uint8_t> bytes, int* error) {
    std::lock_guard lock(sendMutex_);
    while (!bytes.empty()) {
        const NetHandle h = handle_.load();
        if (h == 0) {
            if (error != nullptr) {
                *error = 0;
            }
            return false;
        }
        // errno is only meaningful when this call sets it.
        errno = 0;
        const int n = NetSend(h, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) {
            if (error != nullptr) {
                *error = errno;
            }
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

int Channel::recv(void* buffer, int length, int* error) {
    const NetHandle h = handle_.load();
    int n = 0;
    errno = 0;  // a peer that closes sets none: the number is then 0, not a stale one
    if (h != 0) {
        n = NetRecv(h, buffer, length);
    }
    if (n <= 0 && error != nullptr) {
        *error = errno;
    }
    return n;
}

void Channel::close() {
    const NetHandle h = handle_.exchange(0);
    if (h != 0) {
        NetClose(h);
    }
}

}  // namespace parla::viewlib
