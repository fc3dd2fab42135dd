// One speaker on mic 1 and 200 listeners in one room of a parla-roomd process
// (started here, levels trusted, no back end): the speaker sends stream packets
// at 25 per second, then a faster burst, and the listeners count what arrives
// and its forwarding delay. The same packets then go through a bare UDP fan-out
// in this process. Prints deliveries per second and per CPU second of the
// forwarder, the delay percentiles of both and their ratios. Built twice: for
// audio packets, and for video fragments, where the same server then also
// forwards an audio burst, so the video figure per core stands beside the
// audio one of the same run. Loopback only; bounded in count and time.
//
// With PARLA_BENCH_TICKETS naming a file, the audio side runs against a room
// server of a cluster instead (tools/cluster/bench/fanout_servers.sh): the file
// holds "ROOMID PORT PID" of the room and the server its room check chose, then
// "GID TICKET" of the speaker and of each listener, from their room checks. The
// members log in with their tickets (the server asks the back end); the server
// must have its per-member packet limits raised. No baseline is run then: the
// script compares the servers of the cluster with one another.
//
// A burst is far more than one member may send (100 audio packets a second,
// 1000 video fragments): the server under test gets its per-member packet
// limits raised above the burst (the limiter still runs on every packet), and
// a phase whose packets stop arriving ends within a second and fails the run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/VideoFragment.h"
#include "server/bench/BenchSupport.h"

namespace {

namespace proto = parla::protocol;
using parla::server::bench::Clock;
using parla::server::bench::nowNs;
using parla::server::bench::quantileMs;

constexpr int kListeners = 200;
constexpr int kSteadyRate = 25;  // packets per second, as a speaker sends
constexpr int kSteadySeconds = 10;
// The burst keeps this many packets in flight: the forwarder is never idle
// and never drops, so what arrives per second is its capacity.
constexpr int kBurstWindow = 8;
constexpr int kBurstPackets = 2000;
// What one kind of packet looks like: audio (a 4-byte prefix and 100 bytes in
// all), or video fragments as the video sender cuts them (fragment header and
// 1400 bytes). The benchmark's own fields follow the prefix or the header.
struct Kind {
    std::uint8_t payloadType;
    std::size_t payloadSize;
    std::size_t fieldsAt;  // within the payload
    const char* name;
};
constexpr Kind kAudio{proto::PT_AUDIO, 100, 4, "PT_AUDIO"};
constexpr Kind kVideo{proto::PT_VIDEO, proto::kVideoFragmentHeaderSize + proto::kMaxFragmentPayload,
                      proto::kVideoFragmentHeaderSize, "PT_VIDEO"};
#ifdef PARLA_BENCH_VIDEO
constexpr Kind kMain = kVideo;
#else
constexpr Kind kMain = kAudio;
#endif
// The per-member packet limits of the server under test: above any burst.
constexpr const char* kRaisedPacketLimit = "1000000";
constexpr int kReceiverThreads = 2;
constexpr auto kDeadline = std::chrono::seconds(30);  // for each wait

// The benchmark's fields: the send time, the packet number and the phase.
constexpr std::size_t kTimeAt = 0;
constexpr std::size_t kNumberAt = 8;
constexpr std::size_t kPhaseAt = 12;
constexpr std::size_t kFieldsSize = 16;

// Where the fields of a received packet start, 0 when it is not one of ours.
std::size_t fieldsOf(const std::uint8_t* p, std::size_t n) {
    if (n < proto::kStreamHeaderSize ||
        (p[1] != kAudio.payloadType && p[1] != kVideo.payloadType)) {
        return 0;
    }
    const Kind& k = p[1] == kVideo.payloadType ? kVideo : kAudio;
    if (n < proto::kStreamHeaderSize + k.fieldsAt + kFieldsSize) {
        return 0;
    }
    return proto::kStreamHeaderSize + k.fieldsAt;
}

// CPU time of a process (user and system), in seconds; -1 when unknown.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13 && rest >> field; ++i) {
    }
    if (!(rest >> utime >> stime)) {
        return -1;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of one thread of this process, in seconds.
double threadCpuSeconds(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) {
        return -1;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A non-blocking UDP socket connected to the loopback port (0: bound only).
int udpSocket(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    int buf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in a = loopback(port);
    int rc = port != 0 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                       : ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void keepAlive(int fd) {
    auto ka = proto::buildKeepAlive(0, 1);
    (void)::send(fd, ka.data(), ka.size(), 0);
}

// A raw control connection with blocking reads under a time-out.
class Control {
  public:
    ~Control() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool connect(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            return false;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return true;
    }
    bool send(const proto::Message& m) {
        auto b = parla::server::bench::frameOf(m);
        return ::send(fd_, b->data(), b->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b->size());
    }
    // The next frame; nullopt on time-out, error or a frame that does not parse.
    std::optional<proto::Message> read() {
        std::array<std::uint8_t, proto::kHeaderSize> head{};
        proto::PacketHeader h;
        if (!readExact(head.data(), head.size()) ||
            proto::decodeHeader(head, h) != proto::Error::kNone) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> body(h.length);
        proto::Message m;
        if (!readExact(body.data(), body.size()) ||
            proto::parseMessage(h.type, body, m) != proto::Error::kNone) {
            return std::nullopt;
        }
        return m;
    }
    // Logs in and reads until its own member entry arrives.
    bool login(std::int32_t gid, std::int32_t roomId = 1001, const std::string& ticket = {}) {
        proto::Login l;
        l.roomId = roomId;
        l.roomPara = "300;300;300";
        l.gid = gid;
        l.ticket = ticket;
        if (!send(l)) {
            return false;
        }
        while (auto m = read()) {
            if (auto* ack = std::get_if<proto::LoginAck>(&*m); ack && ack->loginAck == 0) {
                return false;
            }
            if (auto* info = std::get_if<proto::SessionInfo>(&*m)) {
                sid_ = info->sessionId;
                streamPort_ = info->streamPort;
            }
            if (auto* j = std::get_if<proto::MemberJoin>(&*m); j && j->sessionId == sid_) {
                return streamPort_ != 0;
            }
        }
        return false;
    }
    int fd() const { return fd_; }
    std::int32_t sid() const { return sid_; }
    int streamPort() const { return streamPort_; }

  private:
    bool readExact(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
    std::int32_t sid_ = 0;
    int streamPort_ = 0;
};

// The listeners' stream sockets: counts packets of the current phase and
// keeps their forwarding delays.
class Sink {
  public:
    explicit Sink(std::vector<int> fds) : fds_(std::move(fds)) {
        for (int t = 0; t < kReceiverThreads; ++t) {
            parts_.push_back(std::make_unique<Part>());
        }
        for (int t = 0; t < kReceiverThreads; ++t) {
            threads_.emplace_back([this, t] { receive(t); });
        }
    }
    ~Sink() {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
        for (int fd : fds_) {
            ::close(fd);
        }
    }
    void startPhase(std::uint32_t phase) {
        for (auto& p : parts_) {
            std::lock_guard lock(p->mutex);
            p->delays.clear();
            p->count = 0;
            p->lastNs = 0;
        }
        phase_ = phase;
    }
    std::int64_t count() {
        std::int64_t n = 0;
        for (auto& p : parts_) {
            std::lock_guard lock(p->mutex);
            n += p->count;
        }
        return n;
    }
    std::int64_t lastNs() {
        std::int64_t t = 0;
        for (auto& p : parts_) {
            std::lock_guard lock(p->mutex);
            t = std::max(t, p->lastNs);
        }
        return t;
    }
    std::vector<std::int64_t> delays() {
        std::vector<std::int64_t> all;
        for (auto& p : parts_) {
            std::lock_guard lock(p->mutex);
            all.insert(all.end(), p->delays.begin(), p->delays.end());
        }
        return all;
    }

  private:
    struct Part {
        std::mutex mutex;
        std::vector<std::int64_t> delays;
        std::int64_t count = 0;
        std::int64_t lastNs = 0;
    };

    void receive(int t) {
        int ep = ::epoll_create1(0);
        for (std::size_t i = static_cast<std::size_t>(t); i < fds_.size(); i += kReceiverThreads) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = fds_[i];
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &e);
        }
        Part& part = *parts_[static_cast<std::size_t>(t)];
        std::array<epoll_event, 64> events{};
        std::array<std::uint8_t, proto::kMaxDatagram> buf{};
        while (!stop_) {
            int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                ssize_t r;
                while ((r = ::recv(events[static_cast<std::size_t>(i)].data.fd, buf.data(),
                                   buf.size(), 0)) > 0) {
                    const std::size_t at = fieldsOf(buf.data(), static_cast<std::size_t>(r));
                    if (at == 0) {
                        continue;
                    }
                    std::int64_t now = nowNs();
                    std::int64_t sent;
                    std::uint32_t phase;
                    std::memcpy(&sent, &buf[at + kTimeAt], sizeof sent);
                    std::memcpy(&phase, &buf[at + kPhaseAt], sizeof phase);
                    if (phase != phase_) {
                        continue;
                    }
                    std::lock_guard lock(part.mutex);
                    part.delays.push_back(now - sent);
                    ++part.count;
                    part.lastNs = now;
                }
            }
        }
        ::close(ep);
    }

    std::vector<int> fds_;
    std::vector<std::unique_ptr<Part>> parts_;
    std::vector<std::thread> threads_;
    std::atomic<std::uint32_t> phase_{0};
    std::atomic<bool> stop_{false};
};

struct Figures {
    bool ok = false;
    bool stalled = false;  // nothing arrived for a second while packets were in flight
    std::int64_t sent = 0;
    std::int64_t deliveries = 0;
    double perS = 0;     // deliveries per second
    double perCpuS = 0;  // deliveries per CPU second of the forwarder (0: not measured)
    double p50Ms = 0, p99Ms = 0;
};

// The sending end of a phase: a stream socket, the speaker's session id (named
// in video fragments) and a reader of the forwarder's CPU time.
struct Speaker {
    int fd = -1;
    std::int32_t sid = 0;
    std::function<double()> cpuSeconds;
};

constexpr auto kStallLimit = std::chrono::seconds(1);

// Sends `count` packets of `kind` from the speaker, at `rate` per second or,
// with a `window`, each as soon as at most that many are not yet at every
// listener; then waits until every listener has them or nothing more arrives.
Figures phase(const Speaker& speaker, Sink& sink, const Kind& kind, std::uint32_t id, int count,
              int rate, int window = 0) {
    sink.startPhase(id);
    std::vector<std::uint8_t> p(proto::kStreamHeaderSize + kind.payloadSize, 0x55);
    proto::StreamHeader h;
    h.payloadType = kind.payloadType;
    h.sourceId = 1;
    proto::VideoFragmentHeader fragment;
    fragment.senderSid = static_cast<std::uint16_t>(speaker.sid & 0xFFFF);
    fragment.payloadLength = proto::kMaxFragmentPayload;  // a unit of one fragment each
    const std::size_t at = proto::kStreamHeaderSize + kind.fieldsAt;
    const auto start = Clock::now();
    const std::int64_t startNs = nowNs();
    const double cpuBefore = speaker.cpuSeconds ? speaker.cpuSeconds() : -1;
    const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
    Figures f;
    for (int i = 0; i < count && !f.stalled; ++i) {
        if (window == 0) {
            std::this_thread::sleep_until(start + i * step);
        } else {
            // A forwarder that stops delivering ends the phase instead of holding it up.
            std::int64_t seen = sink.count();
            auto since = Clock::now();
            while (seen < static_cast<std::int64_t>(i - window) * kListeners) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                const std::int64_t n = sink.count();
                if (n != seen) {
                    seen = n;
                    since = Clock::now();
                } else if (Clock::now() - since > kStallLimit) {
                    f.stalled = true;
                    break;
                }
            }
            if (f.stalled) {
                break;
            }
        }
        h.sequence = static_cast<std::uint16_t>(i);
        h.timestamp = static_cast<std::uint32_t>(i * 160);
        h.encode(p.data());
        if (kind.payloadType == proto::PT_VIDEO) {
            fragment.sequence = h.sequence;
            fragment.keyRef = 0;
            fragment.flags = proto::VideoFragmentHeader::makeFlags(i == 0, kSteadyRate);
            fragment.unitTimestamp = static_cast<std::uint32_t>(i * 40);
            fragment.encode(&p[proto::kStreamHeaderSize]);
        } else {
            p[proto::kStreamHeaderSize] = 0;
        }
        std::int64_t t = nowNs();
        auto n = static_cast<std::uint32_t>(i);
        std::memcpy(&p[at + kTimeAt], &t, sizeof t);
        std::memcpy(&p[at + kNumberAt], &n, sizeof n);
        std::memcpy(&p[at + kPhaseAt], &id, sizeof id);
        if (::send(speaker.fd, p.data(), p.size(), 0) == static_cast<ssize_t>(p.size())) {
            ++f.sent;
        }
    }
    const std::int64_t want = f.sent * kListeners;
    const auto deadline = Clock::now() + kDeadline;
    std::int64_t seen = -1;
    auto stillSince = Clock::now();
    while (Clock::now() < deadline) {
        std::int64_t n = sink.count();
        if (n >= want) {
            break;
        }
        if (n != seen) {
            seen = n;
            stillSince = Clock::now();
        } else if (Clock::now() - stillSince > std::chrono::milliseconds(500)) {
            break;  // the rest was dropped
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    f.deliveries = sink.count();
    const double cpuAfter = speaker.cpuSeconds ? speaker.cpuSeconds() : -1;
    auto delays = sink.delays();
    f.p50Ms = quantileMs(delays, 0.50);
    f.p99Ms = quantileMs(delays, 0.99);
    const std::int64_t end = std::max(sink.lastNs(), nowNs() - 1);
    f.perS = static_cast<double>(f.deliveries) * 1e9 / static_cast<double>(end - startNs);
    if (cpuBefore >= 0 && cpuAfter > cpuBefore) {
        f.perCpuS = static_cast<double>(f.deliveries) / (cpuAfter - cpuBefore);
    }
    f.ok = f.deliveries > 0 && !f.stalled;
    return f;
}

// Sends packets until every listener got one: the forwarder knows every address.
bool warmUp(const Speaker& speaker, Sink& sink, const Kind& kind, std::uint32_t id) {
    const auto deadline = Clock::now() + kDeadline;
    while (Clock::now() < deadline) {
        if (phase(speaker, sink, kind, id, 1, 1000).deliveries >= kListeners) {
            return true;
        }
    }
    return false;
}

struct Side {
    Figures steady, burst;
    Figures audioBurst;  // video runs: an audio burst through the same forwarder
};

// Reports a phase that went wrong; true when it went right.
bool checked(const char* who, const char* what, const Figures& f) {
    if (f.stalled) {
        std::fprintf(stderr,
                     "%s: %s stalled: %lld of %lld deliveries, then nothing for a second "
                     "(dropped by the forwarder?)\n",
                     who, what, static_cast<long long>(f.deliveries),
                     static_cast<long long>(f.sent * kListeners));
    } else if (!f.ok) {
        std::fprintf(stderr, "%s: %s: nothing arrived\n", who, what);
    }
    return f.ok;
}

bool runSide(const char* who, const Speaker& speaker, Sink& sink, Side& side, bool withAudio) {
    if (!warmUp(speaker, sink, kMain, 1)) {
        std::fprintf(stderr, "%s: the first %s packet did not reach every listener\n", who,
                     kMain.name);
        return false;
    }
    side.steady = phase(speaker, sink, kMain, 2, kSteadyRate * kSteadySeconds, kSteadyRate);
    side.burst = phase(speaker, sink, kMain, 3, kBurstPackets, 1, kBurstWindow);
    if (!checked(who, "steady phase", side.steady) || !checked(who, "burst", side.burst)) {
        return false;
    }
    if (withAudio) {
        side.audioBurst = phase(speaker, sink, kAudio, 4, kBurstPackets, 1, kBurstWindow);
        return checked(who, "audio burst", side.audioBurst);
    }
    return true;
}

// The baseline: one socket that learns the listeners from their keep-alives
// and sends every audio packet, copied, to each of them.
class UdpFanout {
  public:
    UdpFanout() : fd_(udpSocket(0)) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~UdpFanout() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // CPU seconds of the forwarding thread.
    double cpuSeconds() const {
        clockid_t clock;
        auto self = const_cast<std::thread&>(thread_).native_handle();
        return ::pthread_getcpuclockid(self, &clock) == 0 ? threadCpuSeconds(clock) : -1;
    }

  private:
    void run() {
        std::array<std::uint8_t, proto::kMaxDatagram> buf{};
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t r;
            while ((r = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
                len = sizeof from;
                if (r < static_cast<ssize_t>(proto::kStreamHeaderSize)) {
                    continue;
                }
                if (buf[1] == proto::PT_KEEPALIVE) {
                    listeners_.push_back(from);
                } else if (buf[1] == kAudio.payloadType || buf[1] == kVideo.payloadType) {
                    std::vector<std::uint8_t> copy(buf.begin(), buf.begin() + r);
                    for (const auto& to : listeners_) {
                        (void)::sendto(fd_, copy.data(), copy.size(), 0,
                                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
                    }
                }
            }
        }
    }

    int fd_;
    int port_ = 0;
    std::vector<sockaddr_in> listeners_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// parla-roomd as a child process on a free loopback port.
class Roomd {
  public:
    bool start() {
        char dir[] = "/tmp/roomd-audio-bench-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            return false;
        }
        dir_ = dir;
        std::string portFile = dir_ + "/port";
        std::vector<std::string> args = {
            PARLA_ROOMD_PATH, "--listen", "127.0.0.1", "--stream-host", "127.0.0.1", "--port", "0",
            "--port-file", portFile, "--trust-claimed-level", "--max-room-members",
            std::to_string(kListeners + 1), "--idle-timeout-ms", "600000",
            "--stream-audio-packets-per-second", kRaisedPacketLimit,
            "--stream-video-packets-per-second", kRaisedPacketLimit,
            "--stream-audio-bytes-per-second", "0", "--stream-video-bytes-per-second", "0",
            // Warnings show: a dropped stream says so.
            "--log-level", "2"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            std::ifstream in(portFile);
            if (in >> port_ && port_ > 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Roomd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto deadline = Clock::now() + std::chrono::seconds(3);
            while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!dir_.empty()) {
            std::remove((dir_ + "/port").c_str());
            ::rmdir(dir_.c_str());
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
};

// Reads and drops whatever the server sends on the control connections.
class Drain {
  public:
    explicit Drain(const std::vector<std::unique_ptr<Control>>& cs) {
        for (auto& c : cs) {
            ::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) | O_NONBLOCK);
            fds_.push_back(pollfd{c->fd(), POLLIN, 0});
        }
        thread_ = std::thread([this] {
            std::array<std::uint8_t, 16384> buf{};
            while (!stop_) {
                if (::poll(fds_.data(), fds_.size(), 50) <= 0) {
                    continue;
                }
                for (auto& p : fds_) {
                    if (p.revents & POLLIN) {
                        while (::recv(p.fd, buf.data(), buf.size(), 0) > 0) {
                        }
                    }
                }
            }
        });
    }
    ~Drain() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::vector<pollfd> fds_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

void print(const char* who, const Side& s) {
    std::printf("%s: %s %d packets/s: %lld of %lld deliveries, delay p50 %.3f ms, p99 %.3f ms\n",
                who, kMain.name, kSteadyRate, static_cast<long long>(s.steady.deliveries),
                static_cast<long long>(s.steady.sent * kListeners), s.steady.p50Ms, s.steady.p99Ms);
    auto burst = [who](const Kind& kind, const Figures& f) {
        std::printf(
            "%s: %s burst: %.0f packets forwarded/s to listeners (%lld of %lld), %.0f per CPU "
            "second of the forwarder, delay p50 %.3f ms, p99 %.3f ms\n",
            who, kind.name, f.perS, static_cast<long long>(f.deliveries),
            static_cast<long long>(f.sent * kListeners), f.perCpuS, f.p50Ms, f.p99Ms);
    };
    burst(kMain, s.burst);
    if (kMain.payloadType == kVideo.payloadType) {
        burst(kAudio, s.audioBurst);
    }
}

double ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

struct Member {
    std::int32_t gid;
    std::string ticket;  // empty: none (a server that trusts claimed levels)
};

// The speaker (members[0]) on mic 1 and kListeners listeners (the next members) in the room
// of the parla-roomd at port (process pid); the phases' figures into side.
bool roomdSide(int port, pid_t pid, std::int32_t roomId, const std::vector<Member>& members,
               Side& side) {
    if (members.size() < static_cast<std::size_t>(kListeners) + 1) {
        std::fprintf(stderr, "%zu members given, %d needed\n", members.size(), kListeners + 1);
        return false;
    }
    std::vector<std::unique_ptr<Control>> controls;
    auto speaker = std::make_unique<Control>();
    if (!speaker->connect(port) || !speaker->login(members[0].gid, roomId, members[0].ticket)) {
        std::fprintf(stderr, "speaker login failed\n");
        return false;
    }
    Speaker out;
    out.fd = udpSocket(speaker->streamPort());
    out.sid = speaker->sid();
    out.cpuSeconds = [pid] { return processCpuSeconds(pid); };
    keepAlive(out.fd);
    speaker->send(proto::TokenOp{speaker->sid(), 2});  // join the queue: mic 1 is free
    bool onMic = false;
    while (auto m = speaker->read()) {
        auto* s = std::get_if<proto::TokenStatus>(&*m);
        if (s && s->sessionId == speaker->sid() && s->tokenStatus == 1) {
            onMic = s->tokenId == 1;
            break;
        }
    }
    if (!onMic) {
        std::fprintf(stderr, "the speaker did not get mic 1\n");
        return false;
    }
    controls.push_back(std::move(speaker));
    std::vector<int> streams;
    const auto t0 = Clock::now();
    for (int i = 0; i < kListeners; ++i) {
        auto c = std::make_unique<Control>();
        const Member& m = members[static_cast<std::size_t>(i) + 1];
        if (!c->connect(port) || !c->login(m.gid, roomId, m.ticket)) {
            std::fprintf(stderr, "listener %d: login failed\n", i);
            return false;
        }
        int fd = udpSocket(c->streamPort());
        keepAlive(fd);
        streams.push_back(fd);
        controls.push_back(std::move(c));
    }
    std::printf("parla-roomd: %d listeners logged in one after another in %.0f ms\n", kListeners,
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    Drain drain(controls);
    Sink sink(std::move(streams));
    bool ok = runSide("parla-roomd", out, sink, side, kMain.payloadType == kVideo.payloadType);
    ::close(out.fd);
    return ok;
}

// The audio side against a room server of a cluster (see the top of this file).
int throughRegistry(const char* ticketsPath) {
    std::ifstream in(ticketsPath);
    std::int32_t roomId = 0;
    int port = 0;
    pid_t pid = -1;
    if (!(in >> roomId >> port >> pid) || port <= 0 || pid <= 0) {
        std::fprintf(stderr, "%s: no ROOMID PORT PID line\n", ticketsPath);
        return 1;
    }
    std::vector<Member> members;
    Member m;
    while (in >> m.gid >> m.ticket) {
        members.push_back(m);
    }
    std::printf("room %d on the room server at port %d (pid %d), members by their room checks\n",
                roomId, port, static_cast<int>(pid));
    Side side;
    if (!roomdSide(port, pid, roomId, members, side)) {
        return 1;
    }
    print("parla-roomd", side);
    return 0;
}

}  // namespace

int main() {
    constexpr bool kWithAudio = kMain.payloadType == kVideo.payloadType;
    std::printf(
        "1 speaker on mic 1, %d listeners in one room; %s of %zu payload bytes, "
        "%d/s for %d s, then a burst of %d with %d in flight%s\n",
        kListeners, kMain.name, kMain.payloadSize, kSteadyRate, kSteadySeconds, kBurstPackets,
        kBurstWindow, kWithAudio ? ", then the same burst of PT_AUDIO" : "");
    ::signal(SIGPIPE, SIG_IGN);
    if (const char* tickets = std::getenv("PARLA_BENCH_TICKETS")) {
        return throughRegistry(tickets);
    }
    Side roomdFigures, baseSide;
    {
        Roomd roomd;
        if (!roomd.start()) {
            std::fprintf(stderr, "cannot start %s\n", PARLA_ROOMD_PATH);
            return 1;
        }
        std::vector<Member> members;
        for (int i = 0; i <= kListeners; ++i) {
            members.push_back(Member{30000 + i, {}});
        }
        if (!roomdSide(roomd.port(), roomd.pid(), 1001, members, roomdFigures)) {
            return 1;
        }
    }
    {
        UdpFanout fanout;
        std::vector<int> streams;
        for (int i = 0; i < kListeners; ++i) {
            int fd = udpSocket(fanout.port());
            keepAlive(fd);
            streams.push_back(fd);
        }
        Speaker out;
        out.fd = udpSocket(fanout.port());
        out.cpuSeconds = [&fanout] { return fanout.cpuSeconds(); };
        Sink sink(std::move(streams));
        bool ok = runSide("baseline", out, sink, baseSide, kWithAudio);
        ::close(out.fd);
        if (!ok) {
            return 1;
        }
    }
    print("parla-roomd", roomdFigures);
    print("baseline UDP fan-out", baseSide);
    std::printf("ratio %s packets forwarded/s parla-roomd / baseline: %.2f (goal >= 0.8)\n",
                kMain.name, ratio(roomdFigures.burst.perS, baseSide.burst.perS));
    std::printf("ratio %s packets forwarded per CPU second parla-roomd / baseline: %.2f\n",
                kMain.name, ratio(roomdFigures.burst.perCpuS, baseSide.burst.perCpuS));
    std::printf("ratio p99 delay at %d/s parla-roomd / baseline: %.2f\n", kSteadyRate,
                ratio(roomdFigures.steady.p99Ms, baseSide.steady.p99Ms));
    if (kWithAudio) {
        std::printf(
            "parla-roomd per core: %.0f video fragments and %.0f audio packets forwarded per CPU "
            "second; ratio video / audio: %.2f (baseline: %.2f)\n",
            roomdFigures.burst.perCpuS, roomdFigures.audioBurst.perCpuS,
            ratio(roomdFigures.burst.perCpuS, roomdFigures.audioBurst.perCpuS),
            ratio(baseSide.burst.perCpuS, baseSide.audioBurst.perCpuS));
    }
    return 0;
}
