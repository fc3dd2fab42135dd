// Loopback throughput through the library beside the same loops on raw sockets:
// 1600-byte TCP frames and 1500-byte UDP datagrams, both directions.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/NetlaneLib.h"

namespace {

// Each benchmark builds a loopback pair whose client end is a library handle or a plain socket,
// runs one loop on it and reports bytes and items per second. The bool handed down from the BM_
// functions picks the client; the peer end is a raw socket either way, so two runs of a loop
// differ in the client's calls. main initialises the library before any pair opens a handle, then
// runs everything through RatioReporter, which keeps the median bytes per second under the
// function name. printRatio then divides library by raw, so its names must match the registered
// functions.
constexpr int kTcpFrame = 1600;
constexpr int kUdpDatagram = 1500;
// One batch is 16 * 1600 = 25600 TCP bytes or 16 * 1500 = 24000 UDP payload bytes. udpLoop queues
// a whole batch before reading it, so a larger value risks dropped datagrams, and a receive for a
// dropped one would block.
constexpr int kBatch = 16;  // frames in flight per direction; fits the socket buffers

// Port 0 makes bind pick a free port, which localPort then reads back.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// Loops because recv may return part of what was asked: of 1600 bytes, 1000 may come first, and
// the next pass asks for 600. False means the peer closed or an error came before the last byte.
bool recvExact(int fd, char* p, size_t length) {
    while (length > 0) {
        ssize_t n = recv(fd, p, length, 0);
        // A signal that interrupts the call has consumed no data, so the same request is simply
        // repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const char* p, size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a send on a broken connection into an error return. tcpStreamLoop
        // needs this: it shuts the socket down under its push thread, and a SIGPIPE would end the
        // process.
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A loopback TCP pair: client is either a library handle or a raw socket.
struct TcpPair {
    int listener = -1;
    int peer = -1;
    int rawClient = -1;
    NetHandle handle = 0;

    // One thread can play both ends because the kernel completes the handshake through the listen
    // backlog, so the client's connect returns before accept is called.
    explicit TcpPair(bool library) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        const int port = localPort(listener);
        if (library) {
            handle = NetOpen("127.0.0.1", port, NET_PROTO_TCP, nullptr, 0, NET_PROXY_DIRECT,
                             nullptr, nullptr, 0, nullptr, 0);
        } else {
            rawClient = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to = loopback(port);
            connect(rawClient, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        peer = accept(listener, nullptr, nullptr);
    }
    // Handle 0 and descriptor -1 mark the client kind that was not made, so just the one in use is
    // closed.
    ~TcpPair() {
        if (handle) {
            NetClose(handle);
        }
        if (rawClient >= 0) {
            close(rawClient);
        }
        close(peer);
        close(listener);
    }
    bool ok() const { return peer >= 0 && (handle > 0 || rawClient >= 0); }
};

// One thread: each frame goes to the far end and a frame comes back before the next
// is sent, so only the cost of the calls is measured (no waits on the scheduler, and
// never two small segments in flight for Nagle to hold back).
void tcpLoop(benchmark::State& state, bool library) {
    TcpPair pair(library);
    if (!pair.ok()) {
        state.SkipWithError("no loopback TCP connection");
        return;
    }
    std::vector<char> frame(kTcpFrame, 'f');
    std::vector<char> far(kTcpFrame, 'r');
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            bool sent = library ? NetSend(pair.handle, frame.data(), kTcpFrame) == kTcpFrame
                                : sendAll(pair.rawClient, frame.data(), kTcpFrame);
            // The far end is served by the same thread. That works because one 1600-byte frame
            // fits the socket buffers, so the client's send returns before anybody reads.
            recvExact(pair.peer, far.data(), far.size());
            sendAll(pair.peer, far.data(), far.size());
            bool got = library ? NetRecv(pair.handle, frame.data(), kTcpFrame) == kTcpFrame
                               : recvExact(pair.rawClient, frame.data(), kTcpFrame);
            if (!sent || !got) {
                state.SkipWithError("send or receive failed");
                break;
            }
        }
    }
    // The factor 2 counts both directions: 16 * 1600 * 2 = 51200 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kTcpFrame * 2);
    // kIsRate divides the total by the elapsed time, so 32 frames per iteration become frames per
    // second.
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBatch * 2, benchmark::Counter::kIsRate);
}

// Full-duplex streaming: the far end drains what the client sends and pushes frames
// back, each in its own thread, as a server would; the client sends and receives
// kBatch frames per iteration.
void tcpStreamLoop(benchmark::State& state, bool library) {
    TcpPair pair(library);
    if (!pair.ok()) {
        state.SkipWithError("no loopback TCP connection");
        return;
    }
    std::atomic<bool> stop{false};
    // The descriptor is copied into the thread; it stays open until pair is destroyed, which
    // happens after both joins.
    std::thread drain([&, fd = pair.peer] {
        std::vector<char> buffer(65536);
        // Data is discarded; the loop ends when the shutdown below makes recv return 0 or fail.
        while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
        }
    });
    std::thread push([&, fd = pair.peer] {
        std::vector<char> frames(kTcpFrame * kBatch, 'p');
        // Relaxed order is enough, as the flag guards no other data. The flag alone can't end a
        // send that is blocked on a full buffer; the shutdown does that.
        while (!stop.load(std::memory_order_relaxed) && sendAll(fd, frames.data(), frames.size())) {
        }
    });
    std::vector<char> frame(kTcpFrame, 'f');
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            // Sending and receiving the same number of bytes keeps the two directions in step on
            // the client side, while the push thread keeps frames waiting for the receive.
            bool sent = library ? NetSend(pair.handle, frame.data(), kTcpFrame) == kTcpFrame
                                : sendAll(pair.rawClient, frame.data(), kTcpFrame);
            bool got = library ? NetRecv(pair.handle, frame.data(), kTcpFrame) == kTcpFrame
                               : recvExact(pair.rawClient, frame.data(), kTcpFrame);
            if (!sent || !got) {
                state.SkipWithError("send or receive failed");
                break;
            }
        }
    }
    // The order matters: set the flag, shut the socket down to wake a blocked recv or send, then
    // join. Joining first could wait forever on a thread blocked in the kernel.
    stop.store(true);
    shutdown(pair.peer, SHUT_RDWR);
    drain.join();
    push.join();
    // Counts what the client moved, not what the push thread sent, which can be more than the
    // client read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kTcpFrame * 2);
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBatch * 2, benchmark::Counter::kIsRate);
}

void BM_TcpStreamLibrary(benchmark::State& state) {
    tcpStreamLoop(state, true);
}
void BM_TcpStreamRaw(benchmark::State& state) {
    tcpStreamLoop(state, false);
}

void BM_TcpFramesLibrary(benchmark::State& state) {
    tcpLoop(state, true);
}
void BM_TcpFramesRaw(benchmark::State& state) {
    tcpLoop(state, false);
}

// UDP has no accept, so the peer learns the client's address from a first datagram. A zero port in
// clientAddress means that datagram never came, and ok() tests for that.
struct UdpPair {
    int peer = -1;
    int rawClient = -1;
    NetHandle handle = 0;
    sockaddr_in clientAddress{};

    explicit UdpPair(bool library) {
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int port = localPort(peer);
        if (library) {
            handle = NetOpen("127.0.0.1", port, NET_PROTO_UDP, nullptr, 0, NET_PROXY_DIRECT,
                             nullptr, nullptr, 0, nullptr, 0);
            NetSend(handle, "hello", 5);
        } else {
            rawClient = socket(AF_INET, SOCK_DGRAM, 0);
            // Ties the raw client to a loopback port before it sends, so the source of the hello
            // is the address the peer answers to.
            sockaddr_in any = loopback(0);
            bind(rawClient, reinterpret_cast<sockaddr*>(&any), sizeof any);
            sockaddr_in to = loopback(port);
            sendto(rawClient, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        // The first datagram tells the peer where the client is.
        pollfd p{peer, POLLIN, 0};
        char hello[16];
        socklen_t size = sizeof clientAddress;
        // Waits at most 5 seconds. On a time-out recvfrom is skipped, since it would block, and
        // the port stays 0.
        if (poll(&p, 1, 5000) == 1) {
            recvfrom(peer, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&clientAddress),
                     &size);
        }
    }
    ~UdpPair() {
        if (handle) {
            NetClose(handle);
        }
        if (rawClient >= 0) {
            close(rawClient);
        }
        close(peer);
    }
    bool ok() const { return clientAddress.sin_port != 0; }
};

void udpLoop(benchmark::State& state, bool library) {
    UdpPair pair(library);
    if (!pair.ok()) {
        state.SkipWithError("no loopback UDP path");
        return;
    }
    const sockaddr_in peerAddress = loopback(localPort(pair.peer));
    std::vector<char> datagram(kUdpDatagram, 'd');
    // Larger than a datagram on purpose: a wrong, longer one then shows up as a length other than
    // 1500 instead of being cut to fit.
    std::vector<char> buffer(2048);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            if (library) {
                NetSend(pair.handle, datagram.data(), kUdpDatagram);
            } else {
                sendto(pair.rawClient, datagram.data(), kUdpDatagram, 0,
                       reinterpret_cast<const sockaddr*>(&peerAddress), sizeof peerAddress);
            }
        }
        // The peer reads the queued batch and answers each datagram at once. The answers wait in
        // the client's socket buffer until the third loop reads them.
        for (int i = 0; i < kBatch; ++i) {
            recv(pair.peer, buffer.data(), buffer.size(), 0);
            sendto(pair.peer, buffer.data(), kUdpDatagram, 0,
                   reinterpret_cast<const sockaddr*>(&pair.clientAddress),
                   sizeof pair.clientAddress);
        }
        for (int i = 0; i < kBatch; ++i) {
            int n = library
                        ? NetRecv(pair.handle, buffer.data(), static_cast<int>(buffer.size()))
                        : static_cast<int>(recv(pair.rawClient, buffer.data(), buffer.size(), 0));
            if (n != kUdpDatagram) {
                state.SkipWithError("short datagram");
                // Leaves the timing loop at once, so no throughput is set for a failed run.
                return;
            }
        }
    }
    // 16 * 1500 * 2 = 48000 payload bytes per iteration; headers are not counted.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kUdpDatagram * 2);
    state.counters["datagrams_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBatch * 2, benchmark::Counter::kIsRate);
}

void BM_UdpDatagramsLibrary(benchmark::State& state) {
    udpLoop(state, true);
}
void BM_UdpDatagramsRaw(benchmark::State& state) {
    udpLoop(state, false);
}

// Repetitions make the library report aggregates, among them the median that RatioReporter looks
// for; with 11 values the median is one of the measured ones. Real time is used because time spent
// blocked in a socket call costs no CPU time but does lower throughput.
BENCHMARK(BM_TcpFramesRaw)->MinTime(0.1)->Repetitions(11)->UseRealTime();
BENCHMARK(BM_TcpFramesLibrary)->MinTime(0.1)->Repetitions(11)->UseRealTime();
BENCHMARK(BM_UdpDatagramsRaw)->MinTime(0.1)->Repetitions(11)->UseRealTime();
BENCHMARK(BM_UdpDatagramsLibrary)->MinTime(0.1)->Repetitions(11)->UseRealTime();
BENCHMARK(BM_TcpStreamRaw)->MinTime(0.1)->Repetitions(11)->UseRealTime();
BENCHMARK(BM_TcpStreamLibrary)->MinTime(0.1)->Repetitions(11)->UseRealTime();

// Prints what the console reporter prints and keeps the median throughput of each run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Plain lines when the output is not a terminal.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    // Aggregates arrive as runs of their own beside the single repetitions. The key is
    // function_name, which lacks the suffixes for repetitions and real time found in the full
    // name, so plain function names work for the lookup.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                // This counter comes from SetBytesProcessed; a run that was skipped may lack it,
                // hence the lookup.
                auto it = run.counters.find("bytes_per_second");
                if (it != run.counters.end()) {
                    medians_[run.run_name.function_name] = it->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // 0.0 stands for no result, for example when a filter on the command line left the benchmark
    // out.
    double median(const std::string& name) const {
        auto it = medians_.find(name);
        return it == medians_.end() ? 0.0 : it->second;
    }

  private:
    std::map<std::string, double> medians_;
};

double printRatio(const RatioReporter& r, const char* what, const char* library, const char* raw) {
    const double lib = r.median(library);
    const double base = r.median(raw);
    // Guards the division and returns 0.0, which main's summary then counts as a missed goal.
    if (lib <= 0 || base <= 0) {
        std::printf("%s: not run\n", what);
        return 0.0;
    }
    const double ratio = lib / base;
    // MB here is 1e6 bytes. With library 950 and raw 1000 MB/s the ratio is 0.950, just at the
    // goal.
    std::printf("%s: library %.1f MB/s, raw %.1f MB/s, ratio library/raw %.3f (goal >= 0.95)\n",
                what, lib / 1e6, base / 1e6, ratio);
    return ratio;
}

}  // namespace

int main(int argc, char** argv) {
    NetInitial();
    // Repetitions of library and raw runs are interleaved, so that a busy moment of the
    // machine hits both alike.
    std::vector<char*> args(argv, argv + argc);
    // A writable array, because the argument list holds char* and not const char*.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    // Goes right behind the program name, which must be present, and ahead of the caller's own
    // flags.
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    // Removes the flags it knows and lowers count, so the next check sees just the leftovers.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double tcp = printRatio(reporter, "TCP 1600-byte frames, one thread",
                                  "BM_TcpFramesLibrary", "BM_TcpFramesRaw");
    printRatio(reporter, "TCP 1600-byte frames streaming, far end in two threads (informational)",
               "BM_TcpStreamLibrary", "BM_TcpStreamRaw");
    const double udp = printRatio(reporter, "UDP 1500-byte datagrams", "BM_UdpDatagramsLibrary",
                                  "BM_UdpDatagramsRaw");
    // The streaming ratio is left out of the verdict. A missed goal changes this text but not the
    // exit code, so scripts must read the line.
    std::printf("net_bench summary: tcp_ratio=%.3f udp_ratio=%.3f goal=0.95 %s\n", tcp, udp,
                tcp >= 0.95 && udp >= 0.95 ? "met" : "missed");
    NetDeInitial();
    return 0;
}
