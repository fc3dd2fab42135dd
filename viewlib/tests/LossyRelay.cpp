/*
 * Stands between one client and a server on loopback: TCP control bytes pass through while UDP
 * stream datagrams can be dropped, delayed and reordered. The control thread rewrites the stream
 * port in the server's session info, so that the client sends its datagrams here, and then starts
 * the stream thread towards the server's real port. The constructor binds the sockets before any
 * thread runs, so both port numbers are fixed by then. Both threads poll with a timeout of at most
 * 100 ms to notice the shared stop flag.
 */
#include "LossyRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "protocol/Messages.h"

namespace parla::viewlib::test {

namespace proto = parla::protocol;

namespace {

sockaddr_in relayAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Port 0 lets the kernel choose a free port, and getsockname then reads back which one. On failure
// nothing stays open, the result is -1 and port keeps its old value.
int boundSocket(int type, int& port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a = relayAddress(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// TCP may deliver a frame in pieces, for example 12 bytes as 5 and then 7, so this loops until n
// bytes are in. An end of stream or an error gives false, even after part of the data was stored.
bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE
        // would end the whole test process.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

LossyRelay::LossyRelay(int serverPort, double lossToClient, std::uint32_t seed, int delayMs,
                       int jitterMs)
    : serverPort_(serverPort),
      loss_(lossToClient),
      seed_(seed),
      delayMs_(delayMs),
      jitterMs_(jitterMs) {
    int port = 0;
    listener_ = boundSocket(SOCK_STREAM, port);
    clientUdp_ = boundSocket(SOCK_DGRAM, clientUdpPort_);
    int unused = 0;
    serverUdp_ = boundSocket(SOCK_DGRAM, unused);
    // When a socket fails, no thread is started and port_ is not assigned here; the destructor
    // copes with descriptors of -1 and threads that never ran.
    if (listener_ < 0 || clientUdp_ < 0 || serverUdp_ < 0 || ::listen(listener_, 1) != 0) {
        return;
    }
    // Bursts of fragments: room enough that the socket loses nothing by itself.
    const int big = 4 << 20;
    ::setsockopt(clientUdp_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(serverUdp_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    port_ = port;
    control_ = std::thread([this] { runControl(); });
}

LossyRelay::~LossyRelay() {
    stop_.store(true);
    for (int fd : {listener_, clientUdp_, serverUdp_}) {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // The order matters: the control thread is the one that creates stream_, so only after its
    // join is it settled whether stream_ needs one.
    if (control_.joinable()) {
        control_.join();
    }
    if (stream_.joinable()) {
        stream_.join();
    }
    // Descriptors are closed only after both threads have ended, so neither can use a number that
    // the system has meanwhile given to another socket.
    for (int fd : {listener_, clientUdp_, serverUdp_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// One client: its bytes go to the server as they are; the server's frames
// come back whole, MSG_SESSION_INFO with the relay's stream port.
void LossyRelay::runControl() {
    pollfd lp{listener_, POLLIN, 0};
    while (!stop_.load() && ::poll(&lp, 1, 100) == 0) {
    }
    const int client = stop_.load() ? -1 : ::accept(listener_, nullptr, nullptr);
    if (client < 0) {
        return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = relayAddress(serverPort_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        ::close(server);
        return;
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The upward direction needs its own thread because its recv blocks. When the client ends, the
    // shutdown of the server socket also wakes the frame loop below, which then fails its read and
    // leaves.
    std::thread up([&] {
        std::array<std::uint8_t, 4096> buf;
        for (;;) {
            const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
            if (n <= 0 || !writeAll(server, buf.data(), static_cast<std::size_t>(n))) {
                break;
            }
        }
        ::shutdown(server, SHUT_RDWR);
    });
    std::array<std::uint8_t, proto::kMaxFrame> frame;
    while (!stop_.load()) {
        pollfd p{server, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) {
            continue;
        }
        if (!readAll(server, frame.data(), proto::kHeaderSize)) {
            break;
        }
        proto::PacketHeader h;
        if (proto::decodeHeader({frame.data(), proto::kHeaderSize}, h) != proto::Error::kNone ||
            !readAll(server, frame.data() + proto::kHeaderSize, h.length)) {
            break;
        }
        std::span<const std::uint8_t> out(frame.data(), proto::kHeaderSize + h.length);
        proto::Frame rewritten;
        proto::Message m;
        // A session info that does not parse is passed on unchanged, like any other frame.
        if (h.type == proto::MSG_SESSION_INFO &&
            proto::parseMessage(h.type, out.subspan(proto::kHeaderSize), m) ==
                proto::Error::kNone) {
            auto info = std::get<proto::SessionInfo>(m);
            const int serverStream = info.streamPort;
            info.streamPort = clientUdpPort_;
            proto::buildFrame(info, rewritten);
            // The view points into rewritten, which therefore has to live until the write at the
            // end of this pass.
            out = rewritten.view();
            // Only the first session info starts the stream thread. A later one still gets the
            // relay's port, but datagrams keep going to the first server port.
            if (!stream_.joinable()) {
                stream_ = std::thread([this, serverStream] { runStream(serverStream); });
            }
        }
        if (!writeAll(client, out.data(), out.size())) {
            break;
        }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    // The thread holds client and server by reference, so it must end before they are closed. The
    // two shutdowns above release it from a blocking recv or send.
    up.join();
    ::close(client);
    ::close(server);
}

// Loss and jitter apply only towards the client; the other way has just the fixed delay. One
// seeded generator serves both draws, so the same seed and the same datagram order repeat the same
// choices.
void LossyRelay::runStream(int serverStreamPort) {
    std::mt19937 random(seed_);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    const sockaddr_in server = relayAddress(serverStreamPort);
    std::optional<sockaddr_in> client;
    // Datagrams held for the delay (and the jitter), in the order they are due.
    struct Held {
        std::chrono::steady_clock::time_point due;
        bool toClient;
        std::vector<std::uint8_t> bytes;
    };
    std::deque<Held> held;
    const auto delay = std::chrono::milliseconds(delayMs_);
    // Sending to the client dereferences the optional address, so toClient is allowed only once a
    // client datagram has arrived. Held datagrams go to the address known when they are sent.
    auto forward = [&](bool toClient, const std::uint8_t* p, std::size_t n) {
        if (toClient) {
            ::sendto(clientUdp_, p, n, 0, reinterpret_cast<const sockaddr*>(&*client),
                     sizeof *client);
        } else {
            ::sendto(serverUdp_, p, n, 0, reinterpret_cast<const sockaddr*>(&server),
                     sizeof server);
        }
    };
    std::uniform_int_distribution<int> jitter(0, std::max(jitterMs_, 0));
    auto pass = [&](bool toClient, const std::uint8_t* p, std::size_t n) {
        const auto extra = std::chrono::milliseconds(toClient ? jitter(random) : 0);
        if (delayMs_ <= 0 && extra.count() == 0) {
            forward(toClient, p, n);
            return;
        }
        Held h{std::chrono::steady_clock::now() + delay + extra, toClient,
               std::vector<std::uint8_t>(p, p + n)};
        // Sorting by due time lets datagrams overtake. With delay 20 and jitter 10, one arriving
        // at 0 ms with 9 extra is due at 29, after one arriving at 5 ms with 0 extra, due at 25.
        // Equal times keep arrival order.
        const auto at = std::upper_bound(held.begin(), held.end(), h.due,
                                         [](auto due, const Held& x) { return due < x.due; });
        held.insert(at, std::move(h));
    };
    std::array<std::uint8_t, 2048> buf;
    pollfd fds[2] = {{clientUdp_, POLLIN, 0}, {serverUdp_, POLLIN, 0}};
    while (!stop_.load()) {
        int waitMs = 100;
        if (!held.empty()) {
            // Rounding up avoids a busy loop: 0.4 ms left waits 1 ms instead of 0. An overdue
            // datagram gives a negative value, clamped to 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                held.front().due - std::chrono::steady_clock::now());
            waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100));
        }
        const int ready = ::poll(fds, 2, waitMs);
        const auto now = std::chrono::steady_clock::now();
        while (!held.empty() && held.front().due <= now) {
            forward(held.front().toClient, held.front().bytes.data(), held.front().bytes.size());
            held.pop_front();
        }
        if (ready <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(clientUdp_, buf.data(), buf.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) {
                client = from;
                pass(false, buf.data(), static_cast<std::size_t>(n));
            }
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::recv(serverUdp_, buf.data(), buf.size(), 0);
            // Until the client has sent something there is no address to answer, so such server
            // datagrams are discarded and counted neither as dropped nor as passed.
            if (n > 0 && client) {
                if (chance(random) < loss_) {
                    dropped_.fetch_add(1);
                } else {
                    passed_.fetch_add(1);
                    pass(true, buf.data(), static_cast<std::size_t>(n));
                }
            }
        }
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) {
            break;
        }
    }
}

}  // namespace parla::viewlib::test
