#include "web/src/HttpGuard.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <httplib.h>

#include "platform/PeriodicTimer.h"

static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "the library's connection handler is called by its symbol: check it again");

// The library's own handler of one accepted connection. It is a private member, so a class
// that wraps it cannot name it; it is called here by its symbol, with the server as `this`.
extern bool httplibProcessAndCloseSocket(httplib::Server* server, int sock) __asm__(
    "_ZN7httplib6Server24process_and_close_socketEi");

namespace parla::web {

namespace {

std::string peerAddress(int sock) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
    }
    return text;
}

class GuardedServer final : public httplib::Server {
  public:
    GuardedServer(int perAddress, std::chrono::seconds lifetime)
        : perAddress_(perAddress), lifetime_(lifetime) {
        watchdog_.start({"webd-watchdog", kWatchMs}, [this](std::int64_t) { cutExpired(); });
    }

    ~GuardedServer() override { watchdog_.stop(); }

  private:
    struct Open {
        std::chrono::steady_clock::time_point deadline;
        bool cut = false;
    };

    bool process_and_close_socket(socket_t sock) override {
        const std::string addr = peerAddress(sock);
        // A second descriptor of the socket for the watchdog: it stays open until the entry is
        // gone, so the watchdog never touches a number that a new connection has reused.
        int guard = -1;
        {
            std::lock_guard lock(mutex_);
            auto it = perAddress_count_.find(addr);
            const int n = it == perAddress_count_.end() ? 0 : it->second;
            if (n >= perAddress_ || (guard = ::dup(sock)) < 0) {
                ::close(sock);
                return false;
            }
            perAddress_count_[addr] = n + 1;
            open_[guard] = Open{std::chrono::steady_clock::now() + lifetime_};
        }
        const bool ok = httplibProcessAndCloseSocket(this, sock);
        std::lock_guard lock(mutex_);
        open_.erase(guard);
        ::close(guard);
        if (--perAddress_count_[addr] <= 0) {
            perAddress_count_.erase(addr);
        }
        return ok;
    }

    // Every kWatchMs: cuts the connections that have outlived their lifetime.
    void cutExpired() {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [fd, o] : open_) {
            if (!o.cut && now >= o.deadline) {
                o.cut = true;
                ::shutdown(fd, SHUT_RDWR);
            }
        }
    }

    static constexpr std::int64_t kWatchMs = 200;

    const int perAddress_;
    const std::chrono::seconds lifetime_;
    std::mutex mutex_;
    std::map<std::string, int> perAddress_count_;  // guarded by mutex_
    std::map<int, Open> open_;                     // guarded by mutex_
    platform::PeriodicTimer watchdog_{
        platform::steadyClock()};  // last: started once the rest exists
};

}  // namespace

void raiseListenBacklog(int port, int backlog) {
    rlimit r{};
    const int maxFd = getrlimit(RLIMIT_NOFILE, &r) == 0
                          ? static_cast<int>(std::min<rlim_t>(r.rlim_cur, 65536))
                          : 1024;
    for (int fd = 0; fd < maxFd; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_storage a{};
        socklen_t alen = sizeof a;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
            continue;
        }
        const int p = a.ss_family == AF_INET
                          ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                          : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
        if (p == port) {
            ::listen(fd, backlog);
        }
    }
}

std::unique_ptr<httplib::Server> makeGuardedHttpServer(int connectionsPerAddress,
                                                       std::chrono::seconds lifetime) {
    return std::make_unique<GuardedServer>(connectionsPerAddress, lifetime);
}

}  // namespace parla::web
