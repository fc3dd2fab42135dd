// 200 raw-protocol clients in one room send room data to everybody, first
// through parla-roomd (in this process, on its own I/O thread), then through
// a bare fan-out server that only copies each frame to every socket. Prints
// the time of the 200 logins, deliveries per second and delivery latency of
// both, and their ratio. Loopback only; bounded in count and time.
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/Log.h"
#include "protocol/Messages.h"
#include "server/bench/BenchSupport.h"
#include "server/src/Server.h"

namespace {

namespace proto = parla::protocol;
using asio::ip::tcp;
using parla::server::bench::Bytes;
using parla::server::bench::Clock;
using parla::server::bench::frameOf;
using parla::server::bench::nowNs;

// Each message comes back to all clients, the sender included, so one full round is 200 * 20 * 200
// = 800,000 deliveries, 4,000 per client.
constexpr int kClients = 200;
constexpr int kMessagesPerClient = 20;
constexpr int kRounds = 3;  // alternating; the best round of each side counts
// Must stay at least 17: sendNext writes one letter and 16 bytes of stamp into the text, and
// onFrame fails the run on anything shorter.
constexpr int kTextSize = 120;
// One budget for a whole drive call: logging in and sending share it, they do not get 120 seconds
// each.
constexpr auto kDeadline = std::chrono::seconds(120);

// Shared by the clients of one run.
struct Run {
    // Atomic because both client I/O threads write these while the main thread polls them in
    // waitFor.
    std::atomic<int> loggedIn{0};
    std::atomic<int> finished{0};
    std::atomic<bool> failed{false};
};

// One raw client: logs in (optionally), then sends its messages one at a
// time, each after its previous one came back, and counts what it receives.
class Client : public std::enable_shared_from_this<Client> {
  public:
    Client(asio::io_context& io, int index, std::int32_t roomId, Run& run)
        : socket_(io), index_(index), roomId_(roomId), run_(run) {}

    // With a login, the client counts as logged in only when onFrame sees its own join come back.
    // Without one, the finished TCP connect is enough. Either way the read loop starts here and
    // keeps the client alive through the captured shared pointer.
    void connect(const tcp::endpoint& ep, bool login) {
        auto self = shared_from_this();
        socket_.async_connect(ep, [self, login](std::error_code ec) {
            if (ec) {
                self->run_.failed = true;
                return;
            }
            // Without this, Nagle's algorithm could hold back a small frame until earlier bytes
            // are acknowledged, and the wait would show up as latency.
            self->socket_.set_option(tcp::no_delay(true));
            if (login) {
                proto::Login l;
                l.roomId = self->roomId_;
                l.roomPara = "300;300;300";
                l.gid = 20000 + self->index_;
                l.level = 0;
                // The room check's one-time ticket (the benchmark's back end takes any):
                // a login without one is refused unless the server trusts claimed levels.
                l.ticket = "bench-" + std::to_string(l.gid);
                self->write(frameOf(l));
            } else {
                self->run_.loggedIn++;
            }
            self->readHeader();
        });
    }

    // Called from the main thread, so the first send is posted to the client's own I/O thread. The
    // outbox, the counters and the latencies have no lock and rely on being touched only there
    // while the run lasts.
    void startSending() {
        auto self = shared_from_this();
        asio::post(socket_.get_executor(), [self] { self->sendNext(); });
    }

    std::vector<std::int64_t>& latencies() { return latencies_; }
    std::int64_t received() const { return received_; }

  private:
    // Called once to start and then by onFrame for each own message that returns, so a client has
    // at most one message under way and the room at most 200. After the 20th has come back the
    // call does nothing, but the client goes on receiving the others' messages.
    void sendNext() {
        if (sent_ >= kMessagesPerClient) {
            return;
        }
        std::string text(kTextSize, 'x');
        text[0] = 'A';
        std::int64_t t = nowNs();
        std::int32_t id = index_;
        std::int32_t seq = sent_;
        // Stamp layout: send time in bytes 1 to 8, client index in 9 to 12, sequence number in 13
        // to 16. memcpy is used because these offsets are not aligned for the integers. Native
        // byte order will do, as the same process reads the stamp back.
        std::memcpy(&text[1], &t, sizeof t);
        std::memcpy(&text[9], &id, sizeof id);
        std::memcpy(&text[13], &seq, sizeof seq);
        ++sent_;
        write(frameOf(proto::Data{sid_, 0, 1, text}));
    }

    // Only one async_write may run per socket, since overlapping ones could mix the bytes of two
    // frames. A frame queued during a write is picked up by that write's completion handler.
    void write(const Bytes& b) {
        outbox_.push_back(b);
        if (!writing_) {
            writeNext();
        }
    }
    void writeNext() {
        writing_ = true;
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(*outbox_.front()),
                          [self](std::error_code ec, std::size_t) {
                              // Popped only now because the write was reading the bytes of the
                              // front entry. Popping before completion could free them under it.
                              self->outbox_.pop_front();
                              self->writing_ = false;
                              if (ec) {
                                  self->run_.failed = true;
                              } else if (!self->outbox_.empty()) {
                                  self->writeNext();
                              }
                          });
    }

    // Reads one frame in two steps, header then body, and starts again after onFrame. The next
    // read begins only when the frame has been handled, so header_, type_ and body_ can be reused.
    // A frame with length 0 still reaches onFrame, as an empty read completes at once.
    void readHeader() {
        auto self = shared_from_this();
        asio::async_read(socket_, asio::buffer(header_), [self](std::error_code ec, std::size_t) {
            if (ec) {
                self->run_.failed = true;
                return;
            }
            proto::PacketHeader h;
            if (proto::decodeHeader(self->header_, h) != proto::Error::kNone) {
                self->run_.failed = true;
                return;
            }
            self->type_ = h.type;
            self->body_.resize(h.length);
            asio::async_read(self->socket_, asio::buffer(self->body_),
                             [self](std::error_code ec, std::size_t) {
                                 if (!ec) {
                                     self->onFrame();
                                     self->readHeader();
                                 }
                             });
        });
    }

    // During a login the session info must come first: it sets sid_, by which the client then
    // recognises its own join among those of the other members. Types not listed here are ignored.
    void onFrame() {
        if (type_ == proto::MSG_SESSION_INFO) {
            proto::Message m;
            if (proto::parseMessage(type_, body_, m) == proto::Error::kNone) {
                sid_ = std::get<proto::SessionInfo>(m).sessionId;
            }
        } else if (type_ == proto::MSG_MEMBER_JOIN && !joined_) {
            proto::Message m;
            if (proto::parseMessage(type_, body_, m) == proto::Error::kNone &&
                std::get<proto::MemberJoin>(m).sessionId == sid_) {
                joined_ = true;
                run_.loggedIn++;
            }
        } else if (type_ == proto::MSG_DATA) {
            proto::Data d;
            if (proto::parseData(body_, d) != proto::Error::kNone || d.text.size() < 17) {
                run_.failed = true;
                return;
            }
            std::int64_t t;
            std::int32_t id;
            std::memcpy(&t, &d.text[1], sizeof t);
            std::memcpy(&id, &d.text[9], sizeof id);
            // Sender and receiver take the time from the same process, so the difference is a real
            // one-way latency with no clock offset to correct.
            latencies_.push_back(nowNs() - t);
            ++received_;
            // The client's own message is back, which is the signal to send the next one. A server
            // that left out the sender would stall the run.
            if (id == index_) {
                sendNext();
            }
            // Equality makes each client report once, at delivery 200 * 20 = 4,000. If a single
            // message is lost the count is never reached and the run ends at the deadline.
            if (received_ == static_cast<std::int64_t>(kClients) * kMessagesPerClient) {
                run_.finished++;
            }
        }
    }

    tcp::socket socket_;
    const int index_;
    const std::int32_t roomId_;
    Run& run_;
    std::int32_t sid_ = 0;
    bool joined_ = false;
    std::array<std::uint8_t, proto::kHeaderSize> header_{};
    std::uint32_t type_ = 0;
    std::vector<std::uint8_t> body_;
    std::deque<Bytes> outbox_;
    bool writing_ = false;
    int sent_ = 0;
    std::int64_t received_ = 0;
    std::vector<std::int64_t> latencies_;
};

// The baseline: reads frames and copies every MSG_DATA frame, as it came, to
// every connection. No logins, no rooms, no parsing beyond the header.
class FanoutServer {
  public:
    // The socket is bound and listening once this returns, with a free port chosen by the system.
    // So port() is valid before run() starts, and early connections wait in the backlog.
    FanoutServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    int port() const { return acceptor_.local_endpoint().port(); }
    void run() {
        // Has to come before io_.run(), which would return at once with no work pending.
        accept();
        io_.run();
    }
    // May be called from another thread: the stop runs as a handler inside the loop. Reads still
    // pending are not completed, so join the thread in run() before destroying the server.
    void stop() {
        asio::post(io_, [this] { io_.stop(); });
    }

  private:
    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(FanoutServer& s, tcp::socket sock) : server(s), socket(std::move(sock)) {}
        // Header and body are read into one buffer, back to back, so the complete frame can be
        // forwarded without being rebuilt.
        void readHeader() {
            auto self = shared_from_this();
            asio::async_read(
                socket, asio::buffer(frame.data(), proto::kHeaderSize),
                [self](std::error_code ec, std::size_t) {
                    if (ec) {
                        return;
                    }
                    proto::PacketHeader h;
                    if (proto::decodeHeader(std::span(self->frame.data(), proto::kHeaderSize), h) !=
                        proto::Error::kNone) {
                        return;
                    }
                    self->length = h.length;
                    self->type = h.type;
                    asio::async_read(
                        self->socket,
                        asio::buffer(self->frame.data() + proto::kHeaderSize, h.length),
                        [self](std::error_code ec, std::size_t) {
                            if (ec) {
                                return;
                            }
                            if (self->type == proto::MSG_DATA) {
                                // The frame is copied once into a shared block that all outboxes
                                // refer to. The copy is needed because the next readHeader
                                // overwrites the buffer while those writes may still be running.
                                self->server.fanOut(
                                    std::make_shared<const std::vector<std::uint8_t>>(
                                        self->frame.begin(),
                                        self->frame.begin() + proto::kHeaderSize + self->length));
                            }
                            self->readHeader();
                        });
                });
        }
        void enqueue(const Bytes& b) {
            outbox.push_back(b);
            if (!writing) {
                writeNext();
            }
        }
        void writeNext() {
            writing = true;
            // Joins up to 64 queued frames in one gathered write to save system calls. With 130
            // frames waiting, the writes take 64, 64 and 2. The entries stay queued until the
            // write completes because the buffers point into them.
            std::size_t n = std::min<std::size_t>(outbox.size(), 64);
            buffers.clear();
            for (std::size_t i = 0; i < n; ++i) {
                buffers.emplace_back(asio::buffer(*outbox[i]));
            }
            auto self = shared_from_this();
            asio::async_write(socket, buffers, [self, n](std::error_code ec, std::size_t) {
                self->writing = false;
                for (std::size_t i = 0; i < n; ++i) {
                    self->outbox.pop_front();
                }
                if (!ec && !self->outbox.empty()) {
                    self->writeNext();
                }
            });
        }
        FanoutServer& server;
        tcp::socket socket;
        std::array<std::uint8_t, proto::kMaxFrame> frame{};
        std::uint32_t length = 0, type = 0;
        std::deque<Bytes> outbox;
        std::vector<asio::const_buffer> buffers;
        bool writing = false;
    };

    void accept() {
        acceptor_.async_accept([this](std::error_code ec, tcp::socket s) {
            if (ec) {
                return;
            }
            s.set_option(tcp::no_delay(true));
            auto c = std::make_shared<Conn>(*this, std::move(s));
            conns_.push_back(c);
            c->readHeader();
            accept();
        });
    }
    // The sender's connection is included, which the clients depend on to send their next message.
    // One thread runs io_, so the outboxes need no lock.
    void fanOut(const Bytes& b) {
        for (auto& c : conns_) {
            c->enqueue(b);
        }
    }

    // Declared first so that it is built before, and destroyed after, the acceptor and the sockets
    // that use it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Conn>> conns_;
};

struct Result {
    bool ok = false;
    double loginMs = 0;
    double deliveriesPerS = 0;
    double p50Ms = 0, p99Ms = 0;
    std::int64_t deliveries = 0;
};

// Polls every 200 microseconds, so a measured time can run over by about one sleep. The condition
// is tested before the deadline and the failure flag, so a goal already reached still counts as
// success.
bool waitFor(const std::function<bool()>& cond, Clock::time_point deadline, Run& run) {
    while (!cond()) {
        if (Clock::now() > deadline || run.failed) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Connects the clients (logging in when asked), lets them send, and measures.
Result drive(int port, bool login, bool send, std::int32_t roomId) {
    Result r;
    Run run;
    asio::io_context ioA, ioB;
    // The guards keep both run() calls from returning before the first connect has been queued.
    auto workA = asio::make_work_guard(ioA);
    auto workB = asio::make_work_guard(ioB);
    std::thread ta([&] { ioA.run(); });
    std::thread tb([&] { ioB.run(); });
    const auto deadline = Clock::now() + kDeadline;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));

    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        // Even clients go to ioA and odd ones to ioB, 100 each. With one thread per context, the
        // handlers of a client never run at the same time.
        clients.push_back(std::make_shared<Client>(i % 2 ? ioB : ioA, i, roomId, run));
    }
    auto t0 = Clock::now();
    for (auto& c : clients) {
        c->connect(ep, login);
    }
    bool ok = waitFor([&] { return run.loggedIn == kClients; }, deadline, run);
    r.loginMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (ok && !send) {
        r.ok = true;
    } else if (ok) {
        if (!login) {
            // A connect can complete while the server has yet to accept it. A client missing from
            // the connection list would miss frames and never reach its 4,000, hence the pause,
            // which lies outside the measured time.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted
        }
        auto t1 = Clock::now();
        for (auto& c : clients) {
            c->startSending();
        }
        ok = waitFor([&] { return run.finished == kClients; }, deadline, run);
        double s = std::chrono::duration<double>(Clock::now() - t1).count();
        workA.reset();
        workB.reset();
        // Dropping the guards is not enough, since each client still has a read pending that would
        // keep run() going. Both threads must be joined before the unlocked counters and latencies
        // are read below.
        ioA.stop();
        ioB.stop();
        ta.join();
        tb.join();
        std::vector<std::int64_t> all;
        for (auto& c : clients) {
            r.deliveries += c->received();
            all.insert(all.end(), c->latencies().begin(), c->latencies().end());
        }
        r.deliveriesPerS = static_cast<double>(r.deliveries) / s;
        r.p50Ms = parla::server::bench::quantileMs(all, 0.50);
        r.p99Ms = parla::server::bench::quantileMs(all, 0.99);
        r.ok = ok;
        return r;
    }
    // Reached when only logins were asked for, or when they failed; r.ok tells the two apart.
    workA.reset();
    workB.reset();
    ioA.stop();
    ioB.stop();
    ta.join();
    tb.join();
    return r;
}

}  // namespace

int main() {
    std::printf(
        "%d clients in one room, %d room data messages each to everybody (%d bytes); "
        "best of %d alternating rounds\n",
        kClients, kMessagesPerClient, kTextSize, kRounds);

    parla::platform::Log log;
    log.setLevel(parla::platform::Log::kError);
    parla::server::ServerConfig config;
    config.port = 0;
    config.hub.trustClaimedLevel = true;  // no web back end in the benchmark
    config.hub.maxRoomMembers = kClients;
    // Each client sends its messages at once: above the 10 a second a member may send.
    config.hub.dataLimit = {1000, 1 << 20};
    // Every client comes from loopback, and all connect at once.
    config.maxPendingPerAddress = kClients;
    config.sendQueueLimit = std::int64_t{64} << 20;
    parla::server::Server server(config, log);
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "cannot start the room server: %s\n", error.c_str());
        return 1;
    }
    std::thread st([&] { server.run(); });
    Result roomd, base;
    double firstLoginMs = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each round uses a new room, 1001 to 1003, so members left over from the round before
        // cannot fill places in a room that holds exactly 200.
        Result r = drive(server.port(), true, true, 1001 + round);
        if (round == 0) {
            firstLoginMs = r.loginMs;
        }
        if (!r.ok) {
            // Keeps the failed result, even over a better earlier round, so that the check before
            // the report sees it.
            roomd = r;
            break;
        }
        if (r.deliveriesPerS > roomd.deliveriesPerS) {
            roomd = r;
        }
        // New for each round because connections are never removed from its list; a reused server
        // would go on queueing frames for the clients of earlier rounds.
        FanoutServer fanout;
        std::thread ft([&] { fanout.run(); });
        Result b = drive(fanout.port(), false, true, 0);
        fanout.stop();
        ft.join();
        if (!b.ok) {
            base = b;
            break;
        }
        if (b.deliveriesPerS > base.deliveriesPerS) {
            base = b;
        }
    }
    // The login time shown is that of the first round, even when another round had the best
    // throughput.
    roomd.loginMs = firstLoginMs;
    server.stop();
    st.join();

    // The same logins, each verified by a minimal back end on loopback.
    httplib::Server backEnd;
    backEnd.Post("/internal/verify", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"RES":1,"LEVEL":100,"ROLE":0})", "application/json");
    });
    // Bound before the thread starts, so the port is known for the verify URL and early requests
    // can wait in the backlog.
    int backEndPort = backEnd.bind_to_any_port("127.0.0.1");
    std::thread bt([&] { backEnd.listen_after_bind(); });
    // Copied after the limits were set, so both login timings run under the same ones and differ
    // only in how a login is checked.
    parla::server::ServerConfig verifying = config;
    verifying.hub.trustClaimedLevel = false;
    verifying.verifyUrl = "http://127.0.0.1:" + std::to_string(backEndPort) + "/internal/verify";
    verifying.verifySecret = "bench";
    Result verified;
    {
        parla::server::Server vs(verifying, log);
        if (!vs.start(error)) {
            std::fprintf(stderr, "cannot start the room server: %s\n", error.c_str());
            return 1;
        }
        std::thread vt([&] { vs.run(); });
        // Logins only: with send false, drive returns once all 200 have joined.
        verified = drive(vs.port(), true, false, 1001);
        vs.stop();
        vt.join();
    }
    backEnd.stop();
    bt.join();

    // Also protects the ratio below from a division by zero. A baseline shown as 0 may not have
    // run at all, as a failure of parla-roomd in the first round ends the loop before it.
    if (!roomd.ok || !base.ok || !verified.ok) {
        std::fprintf(stderr,
                     "run failed or timed out (roomd %d, verified logins %d, baseline %d)\n",
                     roomd.ok, verified.ok, base.ok);
        return 1;
    }
    std::printf("parla-roomd: %d logins (levels trusted, no back end) in %.1f ms\n", kClients,
                roomd.loginMs);
    std::printf("parla-roomd: %d logins verified by a back end on loopback in %.1f ms\n", kClients,
                verified.loginMs);
    std::printf(
        "parla-roomd: %lld deliveries, %.0f deliveries/s, latency p50 %.2f ms, p99 %.2f ms\n",
        static_cast<long long>(roomd.deliveries), roomd.deliveriesPerS, roomd.p50Ms, roomd.p99Ms);
    std::printf(
        "baseline fan-out: %lld deliveries, %.0f deliveries/s, latency p50 %.2f ms, p99 %.2f ms\n",
        static_cast<long long>(base.deliveries), base.deliveriesPerS, base.p50Ms, base.p99Ms);
    // The goal is only printed: 400,000 against 500,000 deliveries/s gives 0.80, and a lower ratio
    // still exits with 0.
    std::printf("ratio deliveries/s parla-roomd / baseline: %.2f (goal >= 0.8)\n",
                roomd.deliveriesPerS / base.deliveriesPerS);
    return 0;
}
