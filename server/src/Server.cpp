/*
 * Runs the network side of the room server on one asio loop: TCP control connections, a UDP stream
 * socket per logged-in session, and periodic work. Frames read from a connection are parsed, held
 * to a limit and dispatched to the hub, which answers through the server's send, close, verify and
 * openStream. Stream packets skip the frame queue: they are checked against the session's bound
 * address, room and mic, stamped, and sent straight to the receivers. Results from the verifier,
 * the heartbeat and the internal endpoint are posted to the loop before they touch the hub. Call
 * start once before run; it binds the port first because the later steps publish that port.
 */
#include "server/src/Server.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

namespace parla::server {

namespace proto = parla::protocol;
using asio::ip::tcp;
using asio::ip::udp;

namespace {
// Everything periodic hangs on this tick, so shorter waits round up to it. A membership change
// held back for 250 ms, for instance, goes out on the first tick at or after that time.
constexpr int kTickMs = 100;
// A change of membership is reported this soon, at most.
constexpr int kReportAfterChangeMs = 250;
// The most rooms one report names (the web back end takes no more).
constexpr std::size_t kMaxReportedRooms = 10000;
constexpr int kCloseGraceMs = 3000;  // how long a closing connection may take to read what is left
// Out of descriptors: accepting pauses this long.
constexpr int kAcceptPauseMs = 500;
// What one queued frame costs beside its bytes: the queue entry, the shared buffer's control
// block and vector, and the allocator's own words.
constexpr std::size_t kQueuedFrameOverhead = 128;
// Session ids stay within the 16 bits that the video fragment header keeps.
constexpr Sid kMaxSid = 0xFFFF;
// Offset of the sender SID in a PT_VIDEO payload (after the stream header).
constexpr std::size_t kVideoSenderOffset = 9;
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The limit a control frame is held to before the hub sees it.
enum class FrameLimit {
    kControl,  // the session's control-frame limit
    kVideo,    // video over the control channel counts as the session's video stream
    kOwn,      // room data: the hub applies the room-data limit itself
};
struct FrameLimitEntry {
    std::uint32_t type;
    FrameLimit limit;
};
// Kinds outside the control limit; every other kind is held to it.
constexpr FrameLimitEntry kFrameLimits[] = {
    {proto::MSG_DATA, FrameLimit::kOwn},
    {proto::MSG_VIDEO_PACKET, FrameLimit::kVideo},
};
constexpr FrameLimit frameLimit(std::uint32_t type) {
    for (const FrameLimitEntry& e : kFrameLimits) {
        if (e.type == type) {
            return e.limit;
        }
    }
    // A kind missing from the table falls back to the control limit, so a newly added message is
    // limited unless someone lists it.
    return FrameLimit::kControl;
}

// One line a minute at most for a repeated complaint.
bool dueOnceAMinute(std::int64_t& lastMs) {
    const std::int64_t now = platform::steadyClock().nowMs();
    // A negative stamp means nothing was said yet, so the first complaint always passes. The stamp
    // moves only when a line is due: after one at 1,000 ms, a call at 60,999 is silent and one at
    // 61,000 speaks, however many came between. Each caller passes its own stamp, so different
    // complaints do not silence each other.
    if (lastMs >= 0 && now - lastMs < 60'000) {
        return false;
    }
    lastMs = now;
    return true;
}
}  // namespace

// One control connection and its stream socket. Lives while an asynchronous
// operation holds it; the server's map holds it while the hub knows the session.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server& server, Sid sid, tcp::socket socket)
        : server_(server),
          sid_(sid),
          socket_(std::move(socket)),
          udp_(server.io_),
          closeTimer_(server.io_) {
        std::error_code ec;
        auto remote = socket_.remote_endpoint(ec);
        // If the peer is already gone the address stays unset and the connection still starts; the
        // first read then ends it.
        if (!ec) {
            peerIp_ = remote.address();
            peerAddr_ = peerIp_.to_string();
        }
        socket_.set_option(tcp::no_delay(true), ec);
        const std::int64_t now = platform::steadyClock().nowMs();
        const ServerConfig& c = server.config_;
        audioLimit_ = RateLimiter(c.streamAudioLimit, now);
        videoLimit_ = RateLimiter(c.streamVideoLimit, now);
        otherLimit_ = RateLimiter(c.streamOtherLimit, now);
    }

    Sid sid() const { return sid_; }
    const std::string& peerAddr() const { return peerAddr_; }

    // Opens the stream socket once the login is accepted. Returns its port, 0 on failure.
    int openStream(const std::string& host) {
        std::error_code ec;
        // Only a numeric address is accepted, since make_address does not resolve names.
        auto addr = asio::ip::make_address(host, ec);
        if (ec) {
            return 0;
        }
        udp_.open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
        if (!ec) {
            // Port 0 lets the system choose a free port, which is why the number is read back
            // below before it can be told to the client.
            udp_.bind(udp::endpoint(addr, 0), ec);
        }
        if (ec) {
            return 0;
        }
        const int port = udp_.local_endpoint(ec).port();
        if (ec || port == 0) {
            return 0;
        }
        readStream();
        return port;
    }

    void start() { readHeader(); }

    void enqueue(const Bytes& frame) {
        if (closing_ || overflowed_) {
            return;
        }
        // The overhead is counted so that many tiny frames cannot hide behind a small byte total:
        // a 100-byte frame counts as 228. onWritten must subtract exactly the same sum, or the
        // count drifts.
        queuedBytes_ += frame->size() + kQueuedFrameOverhead;
        if (static_cast<std::int64_t>(queuedBytes_) > server_.config_.sendQueueLimit) {
            // Set before the post, so a session over the limit is logged and disconnected once,
            // and later frames are ignored while the disconnect waits its turn.
            overflowed_ = true;
            server_.log_.writef(platform::Log::kWarn,
                                "session %d: %zu bytes waiting to be sent, dropping it", sid_,
                                queuedBytes_);
            auto self = shared_from_this();
            // Posted rather than called, because the hub itself may be in the middle of sending to
            // a list of sessions when this runs; removing one at this point would change the hub's
            // state under it.
            asio::post(server_.io_, [self] {
                self->server_.hub_.disconnected(self->sid_, LeaveCause::kClosed);
            });
            return;
        }
        outbox_.push_back(frame);
        // Only one write may be in flight on the socket, or frames could interleave. When one is
        // running, the frame just waits in the outbox and onWritten picks it up.
        if (!writing_) {
            writeNext();
        }
    }

    void sendStream(const Bytes& packet) {
        // Until the client has sent its first datagram there is no address to send to, so packets
        // for it are dropped, not queued.
        if (!peer_ || closing_) {
            return;
        }
        auto self = shared_from_this();
        // The handler does nothing but hold the packet and the connection until the send is over.
        // A failed send is ignored, as a lost datagram would be.
        udp_.async_send_to(asio::buffer(*packet), *peer_,
                           [self, packet](std::error_code, std::size_t) {});
    }

    // Sends what is queued, then ends the connection.
    void closeAfterFlush() {
        if (closing_) {
            return;
        }
        // Set first, so that enqueue takes no more frames and the flush has an end. It also tells
        // lost and badInput that the hub already knows.
        closing_ = true;
        auto self = shared_from_this();
        // A peer that stops reading would otherwise keep the connection alive forever; when the
        // time is up it is aborted with whatever is still unsent.
        closeTimer_.expires_after(std::chrono::milliseconds(kCloseGraceMs));
        closeTimer_.async_wait([self](std::error_code ec) {
            if (!ec) {
                self->abort();
            }
        });
        // With a write in flight nothing is done here: onWritten drains the outbox and then
        // half-closes.
        if (!writing_) {
            finishSending();
        }
    }

  private:
    void readHeader() {
        auto self = shared_from_this();
        // Header and body are read in turn and the next header is asked for only after the body is
        // handled, so header_, type_ and body_ belong to one frame at a time and need no copy.
        asio::async_read(socket_, asio::buffer(header_),
                         [self](std::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(std::error_code ec) {
        if (ec) {
            lost();
            return;
        }
        proto::PacketHeader h;
        proto::Error err = proto::decodeHeader(header_, h);
        if (err != proto::Error::kNone) {
            badInput(proto::errorText(err));
            return;
        }
        type_ = h.type;
        // The length is used only once decodeHeader has accepted the header. A length of 0 is
        // fine: the read completes at once and onBody parses an empty body.
        body_.resize(h.length);
        auto self = shared_from_this();
        asio::async_read(socket_, asio::buffer(body_),
                         [self](std::error_code ec, std::size_t) { self->onBody(ec); });
    }

    void onBody(std::error_code ec) {
        if (ec) {
            lost();
            return;
        }
        // A closing connection still reads, but throws the frames away. Reading has to go on
        // because the peer's end of stream is what ends the connection before the grace period
        // does.
        if (!closing_) {
            proto::Message msg;
            proto::Error err = proto::parseMessage(type_, body_, msg);
            if (err != proto::Error::kNone) {
                badInput(proto::errorText(err));
                return;
            }
            Hub& hub = server_.hub_;
            // Comes before the limits, so a frame that is then dropped still counts as a sign of
            // life.
            hub.activity(sid_);
            bool admitted = false;
            switch (frameLimit(type_)) {
                case FrameLimit::kControl:
                    admitted = hub.admitControl(sid_, body_.size());
                    break;
                case FrameLimit::kVideo:
                    admitted = admitStream(videoLimit_, body_.size(), "video");
                    break;
                case FrameLimit::kOwn:
                    admitted = true;
                    break;
            }
            // A frame over its limit is dropped without ending the connection here; the loop
            // simply goes on to the next header.
            if (admitted) {
                dispatchMessage(hub, sid_, msg);
            }
        }
        // Tests closed_, not closing_: dispatching may have started a close, and a half-closed
        // connection must keep reading, while an aborted one has no socket left to read from.
        if (!closed_) {
            readHeader();
        }
    }

    void badInput(const char* why) {
        server_.log_.writef(platform::Log::kWarn, "session %d from %s: %s, connection ended", sid_,
                            peerAddr_.c_str(), why);
        if (!closing_) {
            server_.hub_.disconnected(sid_, LeaveCause::kBadInput);
        }
        // No flush here: after a malformed frame the position in the byte stream can no longer be
        // relied on, so both sockets are closed at once.
        abort();
    }

    void lost() {
        // When closing_ is set, the hub has already let go of this session, and its id may even
        // belong to a newer connection. Reporting the loss then would hit the wrong session.
        if (!closing_) {
            server_.hub_.disconnected(sid_, LeaveCause::kClosed);
        }
        abort();
    }

    void writeNext() {
        writing_ = true;
        // Gather what is queued into one write; the outbox keeps the bytes alive.
        std::size_t n = std::min<std::size_t>(outbox_.size(), 64);
        // At most 64 frames go into one write; the rest wait for the next. With 100 queued, the
        // first write takes 64 and the second 36 plus whatever arrived meanwhile. The caller makes
        // sure the outbox is not empty and no write is running.
        for (std::size_t i = 0; i < n; ++i) {
            buffers_.emplace_back(asio::buffer(*outbox_[i]));
        }
        auto self = shared_from_this();
        // The count n travels with the handler because the outbox may grow during the write, and
        // only the frames in this batch may be removed afterwards.
        asio::async_write(socket_, buffers_,
                          [self, n](std::error_code ec, std::size_t) { self->onWritten(ec, n); });
    }

    void onWritten(std::error_code ec, std::size_t n) {
        writing_ = false;
        // The buffers point into the frames about to be popped, so they are emptied first.
        buffers_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            queuedBytes_ -= outbox_.front()->size() + kQueuedFrameOverhead;
            outbox_.pop_front();
        }
        if (ec) {
            lost();
            return;
        }
        // Checked before closing_, so that frames queued before the close are all written ahead of
        // the half-close.
        if (!outbox_.empty() && !closed_) {
            writeNext();
        } else if (closing_) {
            finishSending();
        }
    }

    // Half-closes; the reader then sees the peer's end of stream and aborts.
    void finishSending() {
        std::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) {
            abort();
        }
    }

    void abort() {
        if (closed_) {
            return;
        }
        // Set before the sockets are closed, which makes a second call harmless. Closing cancels
        // the pending operations; their handlers run with an error and let go of the connection,
        // which is then freed.
        closed_ = true;
        closing_ = true;
        std::error_code ec;
        closeTimer_.cancel();
        socket_.close(ec);
        udp_.close(ec);
    }

    void readStream() {
        auto self = shared_from_this();
        udp_.async_receive_from(
            asio::buffer(dgram_), from_,
            [self](std::error_code ec, std::size_t n) { self->onDatagram(ec, n); });
    }

    void onDatagram(std::error_code ec, std::size_t n) {
        // Ends the receive loop. Other errors are passed over and the loop goes on, so one failed
        // receive does not silence the session's stream.
        if (ec == asio::error::operation_aborted || closed_) {
            return;
        }
        if (!ec) {
            // The stream is bound to the first port of the control connection's own address
            // that sends on it; nobody else is heard or sent to.
            if (!peer_ && from_.address() == peerIp_) {
                peer_ = from_;
            }
            if (peer_ && from_ == *peer_) {
                relay(std::span<const std::uint8_t>(dgram_.data(), n));
            } else if (dueOnceAMinute(lastStrangerLogMs_)) {
                server_.log_.writef(platform::Log::kWarn,
                                    "session %d: stream packet from %s:%d ignored (the session "
                                    "is %s)",
                                    sid_, from_.address().to_string().c_str(), from_.port(),
                                    peer_ ? "bound to another port" : peerAddr_.c_str());
            }
        }
        readStream();
    }

    // A stream packet within the session's limits; a flooding session is disconnected.
    bool admitStream(RateLimiter& limiter, std::size_t bytes, const char* what) {
        auto verdict = limiter.admit(bytes, platform::steadyClock().nowMs());
        if (verdict == RateLimiter::kPass) {
            return true;
        }
        if (verdict == RateLimiter::kDropAndLog) {
            server_.log_.writef(platform::Log::kWarn,
                                "session %d from %s: %s stream over its limit, dropped (said "
                                "once a minute)",
                                sid_, peerAddr_.c_str(), what);
        }
        // Counts what this limiter dropped in its current window, so short bursts only lose
        // packets and sustained flooding costs the session. Nothing is posted once the connection
        // is closing.
        if (limiter.droppedInWindow() >= server_.config_.streamFloodDropLimit && !closing_) {
            server_.log_.writef(platform::Log::kWarn,
                                "session %d from %s: %lld %s packets dropped within a minute, "
                                "disconnected",
                                sid_, peerAddr_.c_str(),
                                static_cast<long long>(limiter.droppedInWindow()), what);
            auto self = shared_from_this();
            // Posted so that the session outlives the current handler: relay and onBody are still
            // working with the hub when this returns.
            asio::post(server_.io_, [self] {
                self->server_.hub_.disconnected(self->sid_, LeaveCause::kFlooding);
            });
        }
        return false;
    }

    void relay(std::span<const std::uint8_t> packet) {
        proto::StreamHeader h;
        if (proto::StreamHeader::decode(packet, h) != proto::Error::kNone) {
            return;
        }
        Hub& hub = server_.hub_;
        const Room* room = hub.roomOf(sid_);
        // Outside a room there is nobody to relay to, and the packet is dropped before it is
        // charged to a limit.
        if (room == nullptr) {
            return;
        }
        if (h.payloadType == proto::PT_AUDIO) {
            if (!admitStream(audioLimit_, packet.size(), "audio")) {
                return;
            }
        } else if (h.payloadType == proto::PT_VIDEO) {
            // A fragment names its sender; only the session's own id passes.
            const std::size_t at = proto::kStreamHeaderSize + kVideoSenderOffset;
            // The size is tested first so that both bytes lie inside the packet. The id is
            // big-endian: session 0x1234 must carry 0x12 and then 0x34. A packet with another id
            // fails before admitStream and so uses up none of the video allowance.
            if (packet.size() < at + 2 || ((packet[at] << 8) | packet[at + 1]) != (sid_ & 0xFFFF) ||
                !admitStream(videoLimit_, packet.size(), "video")) {
                return;
            }
        } else if (!admitStream(otherLimit_, packet.size(), "stream")) {
            return;
        }
        // Handled before the mic check, because viewers who hold no mic are among those who ask
        // for lost fragments.
        if (h.payloadType == proto::PT_RESEND_REQUEST) {
            resendRequest(*room, h);
            return;
        }
        int tokenId = room->micOf(sid_);
        if (tokenId == 0) {
            return;
        }
        // A copy is needed twice over: the stamp changes the bytes, and dgram_ is overwritten by
        // the next receive while the sends may still be pending. All receivers and the history
        // share this one copy.
        auto copy = std::make_shared<std::vector<std::uint8_t>>(packet.begin(), packet.end());
        if (!stampStreamPacket(*copy, tokenId)) {
            return;
        }
        Bytes shared = copy;
        if (h.payloadType == proto::PT_VIDEO && server_.config_.videoRepair != 0) {
            // Stored after stamping, so a fragment repeated from the history is the same packet
            // the receivers were sent the first time.
            server_.videoHistory_.store(sid_, shared, platform::steadyClock().nowMs());
        }
        for (Sid s : hub.streamReceivers(sid_)) {
            if (auto c = server_.find(s)) {
                c->sendStream(shared);
            }
        }
    }

    // A receiver asks for a fragment of the stream named in the timestamp
    // field: answered from the stream's history when held, else passed on
    // to its sender, who repeats it to everybody.
    void resendRequest(const Room& room, const proto::StreamHeader& h) {
        const std::optional<Sid> source = videoSourceOf(room, h.timestamp);
        // An unknown stream, or a session asking for its own, gets no answer.
        if (!source || *source == sid_) {
            return;
        }
        if (server_.config_.videoRepair != 0) {
            if (auto held = server_.videoHistory_.find(*source, h.sequence,
                                                       platform::steadyClock().nowMs())) {
                // Only the asker gets the held fragment, which spares the sender and everyone else
                // the repeat.
                sendStream(held);
                return;
            }
            server_.videoHistory_.countPassedOn();
        }
        if (auto c = server_.find(*source)) {
            // The request is built anew from the sequence and the source's id, so it does not say
            // who asked.
            auto req = proto::buildStreamControl(proto::PT_RESEND_REQUEST, h.sequence,
                                                 static_cast<std::uint32_t>(*source));
            c->sendStream(
                std::make_shared<const std::vector<std::uint8_t>>(req.begin(), req.end()));
        }
    }

    Server& server_;
    const Sid sid_;
    tcp::socket socket_;
    udp::socket udp_;
    asio::steady_timer closeTimer_;
    asio::ip::address peerIp_;
    std::string peerAddr_;
    RateLimiter audioLimit_;
    RateLimiter videoLimit_;
    RateLimiter otherLimit_;
    std::int64_t lastStrangerLogMs_ = -1;
    std::array<std::uint8_t, proto::kHeaderSize> header_{};
    std::uint32_t type_ = 0;
    std::vector<std::uint8_t> body_;
    std::deque<Bytes> outbox_;
    // Views into the outbox's frames for the write in flight; empty between writes.
    std::vector<asio::const_buffer> buffers_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    // No new frames are taken, but queued ones are still sent and input is still read.
    bool closing_ = false;
    // The sockets are closed and no further operation may be started. Implies closing_.
    bool closed_ = false;
    bool overflowed_ = false;
    std::array<std::uint8_t, proto::kMaxDatagram> dgram_{};
    udp::endpoint from_;
    // Empty until the first datagram from the control connection's address, then fixed for the
    // life of the connection.
    std::optional<udp::endpoint> peer_;

    friend class Server;
};

namespace {

// Where logins are verified, gift and horn room data is confirmed with the same back end.
HubConfig withConsumeCheck(HubConfig hub) {
    // Turned off where claimed levels are trusted, since such a server may run without a verifier
    // to ask.
    hub.confirmConsumes = !hub.trustClaimedLevel;
    return hub;
}

}  // namespace

Server::Server(ServerConfig config, platform::Log& log)
    : config_(std::move(config)),
      log_(log),
      acceptor_(io_),
      tick_(io_),
      acceptRetry_(io_),
      signals_(io_),
      hub_(withConsumeCheck(config_.hub), platform::steadyClock(), *this, log) {
    if (config_.streamHost.empty()) {
        config_.streamHost = config_.listenHost;
    }
}

Server::~Server() {
    // These three hold callbacks that capture the server, so they go first, before the connections
    // and the rest of the server they refer to.
    internal_.reset();
    registration_.reset();
    verifier_.reset();
    for (auto& [sid, c] : conns_) {
        c->abort();
    }
    conns_.clear();
}

bool Server::start(std::string& error) {
    // Done before any socket is opened, since each logged-in session takes two descriptors, one
    // for control and one for its stream.
    raiseDescriptorLimit();
    std::error_code ec;
    auto addr = asio::ip::make_address(config_.listenHost, ec);
    if (ec) {
        error = "bad listen address " + config_.listenHost;
        return false;
    }
    tcp::endpoint ep(addr, static_cast<unsigned short>(config_.port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) {
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor_.bind(ep, ec);
    }
    if (!ec) {
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        error = "cannot listen on " + config_.listenHost + ":" + std::to_string(config_.port) +
                ": " + ec.message();
        return false;
    }
    // Read back because a configured port of 0 makes the system choose one. The heartbeat and the
    // port file both need the real number.
    port_ = acceptor_.local_endpoint().port();
    const bool reports = config_.roomReportMs > 0 && !config_.verifySecret.empty();
    // The verifier also carries the room reports, so it is needed even where logins are not
    // verified. From here on roomsUrl_ being set implies that verifier_ exists, which reportRooms
    // relies on.
    if (!config_.hub.trustClaimedLevel || reports) {
        HttpUrl url;
        if (!splitHttpUrl(config_.verifyUrl, url)) {
            error = "verify-url must be http://host[:port]/path";
            return false;
        }
        if (reports) {
            // By default the reports go to the verify URL's host under a fixed path; a configured
            // rooms-url replaces the whole address.
            HttpUrl rooms{url.origin, "/internal/rooms"};
            if (!config_.roomsUrl.empty() && !splitHttpUrl(config_.roomsUrl, rooms)) {
                error = "rooms-url must be http://host[:port]/path";
                return false;
            }
            roomsUrl_ = rooms;
        }
        verifier_ = std::make_unique<Verifier>(url, config_.verifySecret, config_.verifyTimeoutMs,
                                               config_.verifyWorkers, log_);
    }
    if (!startCluster(error)) {
        return false;
    }
    if (!config_.portFile.empty()) {
        // Written under another name and then renamed, so whoever waits for the port file never
        // finds it half written. The inner block closes the file before the rename.
        std::string tmp = config_.portFile + ".tmp";
        {
            std::ofstream f(tmp, std::ios::trunc);
            f << port_ << "\n";
            if (!f) {
                error = "cannot write " + tmp;
                return false;
            }
        }
        if (std::rename(tmp.c_str(), config_.portFile.c_str()) != 0) {
            error = "cannot write " + config_.portFile;
            return false;
        }
    }
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signals_.async_wait([this](std::error_code ec, int sig) {
        if (!ec) {
            log_.writef(platform::Log::kInfo, "signal %d, stopping", sig);
            io_.stop();
        }
    });
    accept();
    scheduleTick();
    log_.writef(platform::Log::kInfo, "listening on %s:%d", config_.listenHost.c_str(), port_);
    return true;
}

void Server::raiseDescriptorLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) {
        return;
    }
    const rlim_t before = r.rlim_cur;
    // Raises the soft limit to the hard one, which needs no privilege. With 1024 soft and 4096
    // hard the result is 4096; if the call fails, the old value is kept and logged.
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
            r.rlim_cur = before;
        }
    }
    log_.writef(platform::Log::kInfo, "descriptor limit %llu (was %llu)",
                static_cast<unsigned long long>(r.rlim_cur),
                static_cast<unsigned long long>(before));
}

void Server::run() {
    io_.run();
}

void Server::stop() {
    asio::post(io_, [this] { io_.stop(); });
}

void Server::accept() {
    acceptor_.async_accept([this](std::error_code ec, tcp::socket socket) {
        if (ec) {
            if (ec != asio::error::operation_aborted) {
                // Out of descriptors and the like: pause, then try again.
                if (dueOnceAMinute(lastAcceptErrorMs_)) {
                    log_.writef(platform::Log::kWarn, "accept failed: %s; pausing %d ms",
                                ec.message().c_str(), kAcceptPauseMs);
                }
                // The waiting connection stays in the system's backlog, so retrying at once would
                // fail again and keep the loop spinning.
                acceptRetry_.expires_after(std::chrono::milliseconds(kAcceptPauseMs));
                acceptRetry_.async_wait([this](std::error_code e) {
                    if (!e) {
                        accept();
                    }
                });
            }
            return;
        }
        admitConnection(std::move(socket));
        accept();
    });
}

void Server::admitConnection(tcp::socket socket) {
    std::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    const std::string addr = ec ? std::string() : remote.address().to_string();
    const char* refusal = nullptr;
    // The per-address limit comes first: an address that already has its share is refused and
    // cannot push out somebody else's waiting connection below.
    if (hub_.pendingFrom(addr) >= static_cast<std::size_t>(config_.maxPendingPerAddress)) {
        refusal = "too many connections from this address waiting for their login";
    } else if (hub_.pendingCount() >= static_cast<std::size_t>(config_.maxPending)) {
        // Full: the connection that has waited longest without a login makes room, so that
        // idle connections from many addresses cannot keep a new honest one out.
        if (!hub_.dropOldestSilent()) {
            refusal = "too many connections waiting for their login";
        } else if (dueOnceAMinute(lastRefusalLogMs_)) {
            log_.writef(platform::Log::kWarn,
                        "%d connections wait for their login: the oldest is closed for each new "
                        "one (said once a minute)",
                        config_.maxPending);
        }
    }
    Sid sid = refusal ? 0 : allocateSid();
    if (refusal == nullptr && sid == 0) {
        refusal = "no session id free";
    }
    if (refusal) {
        if (dueOnceAMinute(lastRefusalLogMs_)) {
            log_.writef(platform::Log::kWarn, "connection from %s closed: %s (said once a minute)",
                        addr.c_str(), refusal);
        }
        socket.close(ec);
        return;
    }
    auto c = std::make_shared<Connection>(*this, sid, std::move(socket));
    // The order matters: the hub can reach the connection through the map as soon as it is told of
    // the session, and reading starts last, so no frame arrives for a session the hub does not
    // know.
    conns_[sid] = c;
    hub_.connected(sid, c->peerAddr());
    c->start();
}

Sid Server::allocateSid() {
    // Hard to guess: random among the free ids of 16 bits.
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<Sid> pick(1, kMaxSid);
    // Random tries succeed almost at once while ids are plentiful: with half of them taken, all 64
    // miss with a chance of 1 in 2^64. The scan below finds the last free ids when the space is
    // nearly full. The hub is asked too, because an id can leave the map before the hub has
    // forgotten it.
    for (int i = 0; i < 64; ++i) {
        Sid s = pick(rng);
        if (conns_.count(s) == 0 && !hub_.hasSession(s)) {
            return s;
        }
    }
    for (Sid s = 1; s <= kMaxSid; ++s) {
        if (conns_.count(s) == 0 && !hub_.hasSession(s)) {
            return s;
        }
    }
    return 0;
}

int Server::openStream(Sid sid) {
    auto c = find(sid);
    if (!c) {
        return 0;
    }
    int port = c->openStream(config_.streamHost);
    if (port == 0) {
        log_.writef(platform::Log::kError, "session %d: no stream socket on %s", sid,
                    config_.streamHost.c_str());
    }
    return port;
}

bool Server::startCluster(std::string& error) {
    const std::string& internalHost =
        config_.internalHost.empty() ? config_.listenHost : config_.internalHost;
    // A negative port turns the internal endpoint off.
    if (config_.internalPort >= 0) {
        if (config_.verifySecret.empty()) {
            error = "internal-port needs a verify-secret: only the web back end may call it";
            return false;
        }
        internal_ = std::make_unique<InternalEndpoint>(
            config_.verifySecret, [this] { asio::post(io_, [this] { hub_.hornPublished(); }); },
            log_);
        internalPort_ = internal_->start(internalHost, config_.internalPort);
        if (internalPort_ <= 0) {
            error = "cannot listen on " + internalHost + ":" +
                    std::to_string(config_.internalPort) + " (internal endpoint)";
            return false;
        }
        log_.writef(platform::Log::kInfo, "internal endpoint on %s:%d", internalHost.c_str(),
                    internalPort_);
    }
    if (config_.registerMs <= 0) {
        return true;
    }
    if (config_.verifySecret.empty()) {
        error = "register-ms needs a verify-secret: the back end takes heartbeats only with it";
        return false;
    }
    HttpUrl url;
    if (!splitHttpUrl(config_.verifyUrl, url)) {
        error = "verify-url must be http://host[:port]/path";
        return false;
    }
    // Keeps the verify URL's host and replaces only the path, unless register-url gives a full
    // address of its own.
    url.path = "/internal/servers";
    if (!config_.registerUrl.empty() && !splitHttpUrl(config_.registerUrl, url)) {
        error = "register-url must be http://host[:port]/path";
        return false;
    }
    RegistrationInfo info;
    info.host = config_.publicHost.empty() ? config_.listenHost : config_.publicHost;
    info.port = port_;
    info.internalHost = internalHost;
    info.internalPort = internalPort_;
    info.capacity = config_.hub.maxSessions;
    // Done before the registration starts, so the verifier is already tied to the identity when
    // the first heartbeat's answer sets it.
    if (verifier_) {
        verifier_->identifyAs(&identity_);
    }
    registration_ = std::make_unique<Registration>(
        url, config_.verifySecret, info, config_.registerMs, config_.verifyTimeoutMs, identity_,
        log_, [this](std::vector<std::int32_t> rooms) {
            // The callback runs on the heartbeat thread, so the whole list is moved to the loop
            // and handled there in one go.
            asio::post(io_, [this, rooms = std::move(rooms)] {
                for (std::int32_t room : rooms) {
                    hub_.roomMoved(room);
                }
            });
        });
    return true;
}

void Server::scheduleTick() {
    tick_.expires_after(std::chrono::milliseconds(kTickMs));
    tick_.async_wait([this](std::error_code ec) {
        if (ec) {
            return;
        }
        hub_.tick();
        videoHistory_.sweep(platform::steadyClock().nowMs());
        if (registration_) {
            registration_->setMembers(static_cast<int>(hub_.sessionCount()));
        }
        reportRooms();
        // Rearmed only after the work is done, so ticks never overlap; a slow tick just delays the
        // next.
        scheduleTick();
    });
}

void Server::reportRooms() {
    if (!roomsUrl_) {
        return;
    }
    // A registered server's counts name it; none are sent before its first heartbeat's answer.
    const std::int32_t serverId = registration_ ? registration_->serverId() : 0;
    // Nothing is recorded as reported here, so the first report goes out on the first tick after
    // the id arrives.
    if (registration_ && serverId == 0) {
        return;
    }
    const std::int64_t now = platform::steadyClock().nowMs();
    const std::int64_t since = now - lastReportMs_;
    auto sizes = hub_.roomSizes();
    // With a period of 10,000 ms, a change 100 ms after the last report waits until 250 ms have
    // passed, and without a change the next report comes at 10,000. A period below 250 ms applies
    // to changes as well.
    const bool due =
        !reported_ || since >= config_.roomReportMs ||
        (sizes != lastSizes_ && since >= std::min(kReportAfterChangeMs, config_.roomReportMs));
    if (!due) {
        return;
    }
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < sizes.size() && i < kMaxReportedRooms; ++i) {
        list.push_back({{"ROOMID", sizes[i].roomId},
                        {"MEMBERS", sizes[i].members},
                        {"MIC1", sizes[i].mic1Gid}});
    }
    nlohmann::json body = {{"ROOMS", std::move(list)}};
    if (serverId > 0) {
        body["SERVERID"] = serverId;
    }
    verifier_->report(*roomsUrl_, body.dump());
    // The full list is kept, even rooms past the report's cap, so the comparison sees every
    // change. The state is updated without waiting for the outcome; a lost report is made good by
    // the next one.
    lastSizes_ = std::move(sizes);
    lastReportMs_ = now;
    reported_ = true;
}

std::shared_ptr<Connection> Server::find(Sid sid) const {
    auto it = conns_.find(sid);
    return it == conns_.end() ? nullptr : it->second;
}

void Server::send(std::span<const Sid> to, const Message& msg) {
    proto::Frame frame;
    if (proto::buildFrame(msg, frame) != proto::Error::kNone) {
        log_.writef(platform::Log::kError, "frame of type %u does not fit",
                    proto::messageType(msg));
        return;
    }
    // The frame is built and copied once, and all receivers' queues share it. Enqueue posts its
    // disconnects, so the map does not change during the loop.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
        frame.bytes.begin(), frame.bytes.begin() + frame.size);
    for (Sid s : to) {
        if (auto c = find(s)) {
            c->enqueue(bytes);
        }
    }
}

void Server::close(Sid sid) {
    auto it = conns_.find(sid);
    if (it == conns_.end()) {
        return;
    }
    auto c = it->second;
    // Leaves the map before the flush, so the hub can send it nothing more and the id becomes free
    // here. The pending handlers keep the connection alive until its last bytes are out.
    conns_.erase(it);
    c->closeAfterFlush();
}

void Server::verify(Sid sid, std::int32_t gid, std::int32_t roomId, const std::string& addr,
                    const std::string& ticket) {
    verifier_->submit(gid, roomId, addr, ticket, [this, sid](const VerifyResult& r) {
        // The result is copied into the posted handler, as the reference need not outlast the
        // callback. The session is named by id only, so it may have ended by the time the answer
        // arrives.
        asio::post(io_, [this, sid, r] { hub_.verified(sid, r); });
    });
}

void Server::confirmConsume(Sid sid, const ConsumeQuery& query) {
    if (!verifier_) {
        // With no back end to ask, the answer is no, given at once within the call instead of
        // later through the loop.
        hub_.consumeConfirmed(sid, query.id, false);
        return;
    }
    const std::uint64_t id = query.id;
    verifier_->confirm(query, [this, sid, id](bool paid) {
        asio::post(io_, [this, sid, id, paid] { hub_.consumeConfirmed(sid, id, paid); });
    });
}

}  // namespace parla::server
