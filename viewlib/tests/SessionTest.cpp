// SessionClient against a scripted control server on loopback, with a manual
// clock for the heartbeat and silence rules.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "Support.h"
#include "net/NetlaneLib.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "viewlib/session/SessionClient.h"
#include "viewlib/video/CaptureHub.h"
#include "viewlib/video/VideoSender.h"

namespace parla::viewlib::test {

using namespace parla::protocol;
using namespace parla::viewlib;

namespace {

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NetInitial();
        char path[] = "/tmp/viewlib-session-log-XXXXXX";
        const int fd = ::mkstemp(path);
        ::close(fd);
        logPath_ = path;
        log_.open(logPath_);
        log_.setLevel(3);
        settings_.set(PARAM_EVENT_CALLBACK, reinterpret_cast<void*>(&EventLog::callback), 4);
        settings_.set(PARAM_EVENT_USER, &events_, 4);
        const std::int32_t off = 0;
        settings_.set(PARAM_AUDIO, &off, 4);
        settings_.set(PARAM_VIDEO, &off, 4);
    }
    void TearDown() override {
        if (session_) {
            session_->stop();
        }
        log_.close();
        std::remove(logPath_.c_str());
    }

    void startSession(std::int32_t level = 500) {
        LoginRequest r = makeRequest(server_.port(), 10001, 1001, level, "alice");
        session_ = std::make_unique<SessionClient>(r, settings_, clock_, log_);
        session_->start();
        ASSERT_TRUE(server_.accept());
        ASSERT_TRUE(server_.readUntil(MSG_LOGIN));
    }
    // Login accepted: the stream channel goes to the sink.
    void logIn(std::int32_t sid = 42) {
        ASSERT_TRUE(server_.send(SessionInfo{7, sid, udp_.port(), 0}));
        ASSERT_TRUE(events_.waitKind(EVT_LOGGED_IN));
    }
    std::string logText() const {
        std::ifstream in(logPath_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    SessionSettings settings_;
    platform::ManualClock clock_{1000};
    platform::Log log_;
    std::string logPath_;
    EventLog events_;
    FakeServer server_;
    UdpSink udp_;
    std::unique_ptr<SessionClient> session_;
};

TEST_F(SessionTest, LoginFrameCarriesTheRequest) {
    LoginRequest r = makeRequest(server_.port(), 10001, 1001, 900, "alice", "300;-1;-1");
    session_ = std::make_unique<SessionClient>(r, settings_, clock_, log_);
    session_->start();
    ASSERT_TRUE(server_.accept());
    const auto f = server_.readFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->header.type, MSG_LOGIN);
    const Login& login = std::get<Login>(f->message);
    EXPECT_EQ(login.protocolVersion, 257);
    EXPECT_EQ(login.roomId, 1001);
    EXPECT_EQ(login.roomPara, "300;-1;-1");
    EXPECT_EQ(login.gid, 10001);
    EXPECT_EQ(login.level, 900);
    EXPECT_EQ(login.tail.user[0], 10001);
    EXPECT_EQ(login.tail.user[3], -7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(login.tail.block.data() + 32)), "alice");
    EXPECT_EQ(login.tail.block[127], 0xA5);
}

TEST_F(SessionTest, SessionInfoSetsUpTheStreamAndAnnouncesVideo) {
    const std::int32_t width = 640, rate = 300;
    settings_.set(PARAM_VIDEO_WIDTH, &width, 4);
    settings_.set(PARAM_VIDEO_BITRATE, &rate, 4);
    startSession();
    logIn(42);
    const auto in = events_.waitKind(EVT_LOGGED_IN);
    EXPECT_EQ((*in)[1], 42);
    EXPECT_EQ((*in)[2], 7);
    // ten keep-alives, sequence 0..9, 44 bytes each
    for (int i = 0; i < 10; ++i) {
        const auto p = udp_.recv();
        ASSERT_TRUE(p) << i;
        ASSERT_EQ(p->size(), 44u);
        StreamHeader h;
        ASSERT_EQ(StreamHeader::decode(*p, h), Error::kNone);
        EXPECT_EQ(h.payloadType, PT_KEEPALIVE);
        EXPECT_EQ(h.sequence, i);
    }
    // heartbeat first, then the own video info with the rate in bit/s
    const auto beat = server_.readFrame();
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->header.type, MSG_HEARTBEAT);
    const auto info = server_.readUntil(MSG_VIDEO_INFO);
    ASSERT_TRUE(info);
    const VideoInfo& v = std::get<VideoInfo>(info->message);
    EXPECT_EQ(v.sessionId, 42);
    EXPECT_EQ(v.bitrate, 300000);
    EXPECT_EQ(v.videoSize, (640 << 16) | 480);
    EXPECT_EQ(v.videoFps, 25);
    EXPECT_EQ(v.videoCodec, 1);
    EXPECT_EQ(v.videoDevice, "");
    // a second SESSION_INFO sets up nothing more
    ASSERT_TRUE(server_.send(SessionInfo{7, 43, udp_.port(), 0}));
    ASSERT_TRUE(server_.send(Heartbeat{}));
    EXPECT_FALSE(udp_.recv(300));
    EXPECT_EQ(session_->ownSid(), 42);
    EXPECT_EQ(events_.count(EVT_LOGGED_IN), 1u);
}

// The ten keep-alives take 100 ms on the receiver thread: an application call
// made meanwhile must not wait for them. It returns while they are still being
// sent, so fewer than ten have reached the sink by then.
TEST_F(SessionTest, ApplicationCallsDoNotWaitForTheKeepAlives) {
    startSession();
    ASSERT_TRUE(server_.send(SessionInfo{7, 42, udp_.port(), 0}));
    ASSERT_TRUE(udp_.recv());  // the first keep-alive: the sequence has begun
    char buffer[16];
    std::int32_t from = 0, to = 0, kind = 0;
    EXPECT_EQ(session_->fetchData(buffer, sizeof buffer, &from, &to, &kind), 0u);
    EXPECT_TRUE(session_->queueCommand(CMD_SIGNAL, 0, 0));
    int arrived = 1;
    while (udp_.recv(0)) {
        ++arrived;
    }
    EXPECT_LT(arrived, 10) << "the calls waited for the whole keep-alive sequence";
    while (arrived < 10 && udp_.recv()) {
        ++arrived;
    }
    EXPECT_EQ(arrived, 10);
    ASSERT_TRUE(events_.waitKind(EVT_LOGGED_IN));
    ASSERT_TRUE(server_.readUntil(MSG_SIGNAL));
}

// n bytes from a descriptor within the deadline; empty on failure.
std::vector<std::uint8_t> readExactly(int fd, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kDeadlineMs) <= 0) {
            return {};
        }
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) {
            return {};
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

// Through SOCKS5 the stream channel's open is a handshake with the proxy (UDP
// ASSOCIATE), which may take long: application calls made meanwhile must not
// wait for it.
TEST_F(SessionTest, ApplicationCallsDoNotWaitForTheStreamChannelsProxy) {
    // The fake server is the SOCKS5 proxy: the control channel's CONNECT, then
    // the room server's frames; later the stream channel's association.
    const std::int32_t type = 144, port = server_.port();
    settings_.set(PARAM_PROXY_TYPE, &type, 4);
    settings_.set(PARAM_PROXY_HOST, "127.0.0.1", 9);
    settings_.set(PARAM_PROXY_PORT, &port, 4);
    LoginRequest r = makeRequest(1, 10001, 1001, 0, "x");
    session_ = std::make_unique<SessionClient>(r, settings_, clock_, log_);
    session_->start();
    ASSERT_TRUE(server_.accept());
    ASSERT_EQ(server_.readBytes(4), (std::vector<std::uint8_t>{5, 2, 0, 2}));
    ASSERT_TRUE(server_.sendRaw({5, 0}));
    const auto connect = server_.readBytes(10);
    ASSERT_TRUE(connect);
    EXPECT_EQ((std::vector<std::uint8_t>(connect->begin(), connect->begin() + 4)),
              (std::vector<std::uint8_t>{5, 1, 0, 1}));
    ASSERT_TRUE(server_.sendRaw({5, 0, 0, 1, 127, 0, 0, 1, 0, 1}));
    ASSERT_TRUE(server_.readUntil(MSG_LOGIN));
    ASSERT_TRUE(server_.send(SessionInfo{7, 42, 5000, 0}));

    const int association = server_.acceptOther();
    ASSERT_GE(association, 0);
    EXPECT_EQ(readExactly(association, 4), (std::vector<std::uint8_t>{5, 2, 0, 2}));
    const std::uint8_t method[] = {5, 0};
    ASSERT_EQ(::send(association, method, 2, MSG_NOSIGNAL), 2);
    const auto associate = readExactly(association, 10);
    ASSERT_EQ(associate.size(), 10u);
    EXPECT_EQ(associate[1], 3);  // UDP ASSOCIATE; its answer is held back for now
    auto fetched = std::async(std::launch::async, [&] {
        char buffer[16];
        std::int32_t from = 0, to = 0, kind = 0;
        return session_->fetchData(buffer, sizeof buffer, &from, &to, &kind);
    });
    const bool returned = fetched.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The relay is the UDP sink.
    const std::uint8_t answer[] = {5,
                                   0,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<std::uint8_t>(udp_.port() >> 8),
                                   static_cast<std::uint8_t>(udp_.port() & 0xFF)};
    ASSERT_EQ(::send(association, answer, sizeof answer, MSG_NOSIGNAL), 10);
    EXPECT_TRUE(returned) << "the call waited for the proxy";
    EXPECT_EQ(fetched.get(), 0u);
    // The keep-alives go out through the relay, each behind the SOCKS5 header.
    const auto first = udp_.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 10u + 44u);
    EXPECT_TRUE(events_.waitKind(EVT_LOGGED_IN));
    session_->stop();
    ::close(association);
}

TEST_F(SessionTest, HeartbeatEvery30Seconds) {
    startSession();
    logIn();
    ASSERT_TRUE(server_.readUntil(MSG_HEARTBEAT));
    ASSERT_TRUE(server_.readUntil(MSG_VIDEO_INFO));
    EXPECT_FALSE(server_.readFrame(200));  // nothing before 30 s
    clock_.advance(30000);
    EXPECT_FALSE(server_.readFrame(200));  // exactly 30 s is not "more than"
    clock_.advance(1);
    const auto second = server_.readFrame();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header.type, MSG_HEARTBEAT);
}

TEST_F(SessionTest, SilenceAfterAGoodFrameEndsTheSessionOnce) {
    startSession();
    ASSERT_TRUE(server_.send(Heartbeat{}));
    ASSERT_TRUE(eventually([&] { return session_->loopCount() > 0; }));
    // the frame lands at 1000 ms; the session loop keeps polling
    ASSERT_TRUE(server_.send(LoginAck{1, 0}));
    ASSERT_TRUE(events_.waitKind(EVT_LOGIN_ACK));
    clock_.advance(SessionClient::kSilenceLimitMs);
    const std::uint64_t loops = session_->loopCount();
    ASSERT_TRUE(eventually([&] { return session_->loopCount() > loops + 2; }));
    EXPECT_EQ(events_.count(EVT_ERROR), 0u);
    clock_.advance(1);
    const auto error = events_.waitKind(EVT_ERROR);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)[1], ERR_SILENCE);
    clock_.advance(SessionClient::kSilenceLimitMs * 2);
    const std::uint64_t after = session_->loopCount();
    ASSERT_TRUE(eventually([&] { return session_->loopCount() > after + 2; }));
    EXPECT_EQ(events_.count(EVT_ERROR), 1u);
}

TEST_F(SessionTest, NoSilenceErrorBeforeTheFirstFrame) {
    startSession();
    clock_.advance(10 * SessionClient::kSilenceLimitMs);
    const std::uint64_t loops = session_->loopCount();
    ASSERT_TRUE(eventually([&] { return session_->loopCount() > loops + 2; }));
    EXPECT_EQ(events_.count(EVT_ERROR), 0u);
}

struct BadInput {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* logLine;
};

void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::uint8_t> rawFrame(std::uint32_t type, const std::string& body,
                                   std::uint8_t marker2 = kMarker2) {
    std::vector<std::uint8_t> out(kHeaderSize);
    encodeHeader(out.data(), PacketHeader{type, static_cast<std::uint32_t>(body.size())});
    out[1] = marker2;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class SessionBadInput : public SessionTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(SessionBadInput, EndsWithOneChannelError) {
    startSession();
    ASSERT_TRUE(server_.sendRaw(GetParam().bytes));
    const auto error = events_.waitKind(EVT_ERROR);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)[1], ERR_CHANNEL);
    const std::string text = logText();
    const auto first = text.find(GetParam().logLine);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(GetParam().logLine, first + 1), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_FALSE(server_.waitPeerClosed(300));  // the client does not hang up by itself
    EXPECT_EQ(events_.count(EVT_ERROR), 1u);
}

std::vector<std::uint8_t> oversized() {
    std::vector<std::uint8_t> out(kHeaderSize);
    encodeHeader(out.data(), PacketHeader{MSG_DATA, 1601});
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionBadInput,
    ::testing::Values(
        BadInput{"SecondMarker16", rawFrame(MSG_HEARTBEAT, "", 16), "Recv Pakcet invalid"},
        BadInput{"Length1601", oversized(), "Recv Pakcet invalid"},
        BadInput{"MemberLeaveWithoutSid", rawFrame(MSG_MEMBER_LEAVE, "LEVEL: 1\r\n\r\n"),
                 "Recv Error "},
        BadInput{"Data1100", rawFrame(MSG_DATA, std::string(1100, 'a')), "Recv Error "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, LargestRoomDataIsDelivered) {
    startSession();
    logIn(42);
    const std::string text(kMaxDataText, 'q');
    ASSERT_TRUE(server_.send(Data{9, -1, 0x41, text}));
    ASSERT_TRUE(events_.waitKind(EVT_DATA_READY));
    std::vector<char> buffer(2048);
    std::int32_t from = 0, to = 0, kind = 0;
    EXPECT_EQ(session_->fetchData(buffer.data(), buffer.size(), &from, &to, &kind), kMaxDataText);
    EXPECT_EQ(std::string(buffer.data()), text);
    EXPECT_EQ(kind, 0x41);
    EXPECT_EQ(events_.count(EVT_ERROR), 0u);
}

TEST_F(SessionTest, ServerClosingRightAfterAcceptGivesOneError) {
    startSession();
    server_.closeClient();
    const auto error = events_.waitKind(EVT_ERROR);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)[1], ERR_CHANNEL);
    EXPECT_NE(logText().find("Recv Error "), std::string::npos);
    clock_.advance(10 * SessionClient::kSilenceLimitMs);
    const std::uint64_t loops = session_->loopCount();
    ASSERT_TRUE(eventually([&] { return session_->loopCount() > loops + 2; }));
    EXPECT_EQ(events_.count(EVT_ERROR), 1u);
}

// An application callback as the receiver thread meets it: it may leave errno
// set, and it may take its time (holding the receiver while kHeldKind is delivered).
std::atomic<std::int32_t> g_heldKind{0};
std::atomic<bool> g_holding{false};
void untidyCallback(const SessionEvent* event, const void* data, std::int32_t length, void* user) {
    EventLog::callback(event, data, length, user);
    if (event->values[0] == g_heldKind.load()) {
        g_holding.store(true);
        while (g_heldKind.load() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        g_holding.store(false);
    }
    errno = EACCES;
}

TEST_F(SessionTest, APeerThatClosesLogsNoStaleErrorNumber) {
    settings_.set(PARAM_EVENT_CALLBACK, reinterpret_cast<void*>(&untidyCallback), 4);
    startSession();
    ASSERT_TRUE(server_.send(LoginAck{1, 0}));
    ASSERT_TRUE(events_.waitKind(EVT_LOGIN_ACK));
    server_.closeClient();
    const auto error = events_.waitKind(EVT_ERROR);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)[1], ERR_CHANNEL);
    const std::string text = logText();
    EXPECT_NE(text.find("ERROR - Recv Error 0\n"), std::string::npos) << text;
}

// The sender fails first while the receiver is busy in the callback: its
// "Send Error " line carries the send's error number and it ends the session.
TEST_F(SessionTest, AFailedSendLogsItsErrorAndEndsTheSession) {
    settings_.set(PARAM_EVENT_CALLBACK, reinterpret_cast<void*>(&untidyCallback), 4);
    startSession();
    logIn(42);
    ASSERT_TRUE(server_.readUntil(MSG_VIDEO_INFO));
    g_heldKind.store(EVT_MEMBER_STAT);
    ASSERT_TRUE(server_.send(MemberStat{1}));
    ASSERT_TRUE(eventually([] { return g_holding.load(); }));
    server_.resetClient();
    // each queued command is one more send on the reset connection
    const bool failed = eventually([&] {
        session_->queueCommand(CMD_SIGNAL, 0, 0);
        return events_.count(EVT_ERROR) > 0;
    });
    g_heldKind.store(0);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*events_.waitKind(EVT_ERROR))[1], ERR_CHANNEL);
    const std::string text = logText();
    const std::string first = text.substr(0, text.find('\n'));
    const bool known = first.ends_with("ERROR - Send Error " + std::to_string(ECONNRESET)) ||
                       first.ends_with("ERROR - Send Error " + std::to_string(EPIPE));
    EXPECT_TRUE(known) << text;
    // the receiver's read fails next: logged, but the session reports one error only
    ASSERT_TRUE(eventually([&] { return logText().find("Recv Error ") != std::string::npos; }));
    EXPECT_EQ(events_.count(EVT_ERROR), 1u);
}

TEST_F(SessionTest, EventsCarryTheirFields) {
    startSession();
    logIn(42);
    MemberJoin join{9, 500, 10002, {}};
    join.tail.user = {1, 2, 3, 4};
    join.tail.block[0] = 0x11;
    join.tail.block[127] = 0x22;
    ASSERT_TRUE(server_.send(join));
    ASSERT_TRUE(server_.send(VideoInfo{9, 1, 256, (320 << 16) | 240, 25, 0, "cam0"}));
    ASSERT_TRUE(server_.send(TokenStatus{2, 9, 1, 42}));
    ASSERT_TRUE(server_.send(TokenOp{9, 2}));
    ASSERT_TRUE(server_.send(TokenOpEx{42, 3, 9, 1}));
    ASSERT_TRUE(server_.send(TokenConfig{1, 2, 120}));
    ASSERT_TRUE(server_.send(VideoGap{9}));
    ASSERT_TRUE(server_.send(Kick{42}));
    // parsed, no event
    ASSERT_TRUE(server_.send(VideoRoute{1, 2, 3}));
    ASSERT_TRUE(server_.send(Login{}));
    ASSERT_TRUE(server_.send(MemberStat{5}));
    ASSERT_TRUE(events_.waitKind(EVT_MEMBER_STAT));

    const auto j = events_.waitKind(EVT_MEMBER_JOIN);
    EXPECT_EQ((*j)[1], 9);
    EXPECT_EQ((*j)[2], 500);
    EXPECT_EQ((*j)[3], 10002);
    EXPECT_EQ((*j)[4], 1);
    EXPECT_EQ((*j)[7], 4);
    ASSERT_EQ(j->data.size(), 128u);
    EXPECT_EQ(j->data[0], 0x11);
    EXPECT_EQ(j->data[127], 0x22);
    const auto v = events_.waitKind(EVT_VIDEO_INFO);
    const char* texts = reinterpret_cast<const char*>(&v->record.values[4]);
    EXPECT_STREQ(texts, "320*240");
    EXPECT_STREQ(texts + 256, "25");
    EXPECT_STREQ(texts + 512, "0");
    EXPECT_STREQ(texts + 768, "cam0");
    const auto ts = events_.waitKind(EVT_TOKEN_STATUS);
    EXPECT_EQ(std::vector<int>({(*ts)[1], (*ts)[2], (*ts)[3], (*ts)[4]}),
              std::vector<int>({9, 2, 1, 42}));
    const auto op = events_.waitKind(EVT_TOKEN_OP);
    EXPECT_EQ((*op)[1], 2);
    EXPECT_EQ((*op)[2], 9);
    const auto ex = events_.waitKind(EVT_TOKEN_OP_EX);
    EXPECT_EQ(std::vector<int>({(*ex)[1], (*ex)[2], (*ex)[3]}), std::vector<int>({3, 9, 1}));
    const auto cfg = events_.waitKind(EVT_TOKEN_CONFIG);
    EXPECT_EQ(std::vector<int>({(*cfg)[1], (*cfg)[2], (*cfg)[3]}), std::vector<int>({1, 2, 120}));
    EXPECT_EQ((*events_.waitKind(EVT_VIDEO_GAP))[1], 0);
    EXPECT_EQ((*events_.waitKind(EVT_KICKED))[1], 0);
    // LOGGED_IN, the eight events above and MEMBER_STAT; the route and the login raised nothing
    EXPECT_EQ(events_.size(), 10u);
}

// Control messages with plain integer events: each one's fields, in order.
TEST_F(SessionTest, PlainEventsCarryTheirFields) {
    startSession();
    logIn(42);
    struct Row {
        Message message;
        std::int32_t kind;
        std::vector<std::int32_t> fields;  // [1], [2], ...; the rest stays 0
    };
    const std::vector<Row> rows = {
        {LoginAck{0, 3}, EVT_LOGIN_ACK, {0, 3}},
        {Signal{}, EVT_SIGNAL, {}},
        {MemberLeave{9}, EVT_MEMBER_LEAVE, {9}},
        {MemberLevel{9, 250}, EVT_MEMBER_LEVEL, {9, 250}},
        {ChatEnable{9, 1}, EVT_CHAT_ENABLE, {9, 1}},
        {MaxVideoFlux{123456}, EVT_MAX_VIDEO_FLUX, {123456}},
        {TokenCount{3}, EVT_TOKEN_COUNT, {3}},
        {MemberStat{-5}, EVT_MEMBER_STAT, {-5}},
    };
    for (const Row& row : rows) {
        events_.clear();
        ASSERT_TRUE(server_.send(row.message)) << row.kind;
        const auto e = events_.waitKind(row.kind);
        ASSERT_TRUE(e) << row.kind;
        std::vector<std::int32_t> values(e->record.values + 1, e->record.values + 12);
        std::vector<std::int32_t> expected = row.fields;
        expected.resize(values.size(), 0);
        EXPECT_EQ(values, expected) << row.kind;
        EXPECT_TRUE(e->data.empty()) << row.kind;
    }
}

TEST_F(SessionTest, AudioLevelsPostedToTheSessionThreadReachTheWindow) {
    platform::ThreadMessageQueue window;
    LoginRequest r = makeRequest(server_.port(), 10001, 1001, 0, "x");
    r.window = &window;
    session_ = std::make_unique<SessionClient>(r, settings_, clock_, log_);
    session_->start();
    // what the audio engine does: post the level to the session thread
    ASSERT_TRUE(session_->threadQueue().post(WM_SESSION_AUDIO_LEVEL, 57, -1));
    ASSERT_TRUE(session_->threadQueue().post(WM_SESSION_AUDIO_LEVEL,
                                             static_cast<std::uintptr_t>(-3), 0xFFFF));
    platform::Message m;
    ASSERT_TRUE(window.get(m, 0, 0, kDeadlineMs));
    EXPECT_EQ(m.msg, WM_SESSION_AUDIO_LEVEL);
    EXPECT_EQ(m.wParam, 57u);
    EXPECT_EQ(m.lParam, -1);
    ASSERT_TRUE(window.get(m, 0, 0, kDeadlineMs));
    EXPECT_EQ(static_cast<std::intptr_t>(m.wParam), -3);
    EXPECT_EQ(m.lParam, 0xFFFF);
    session_->stop();  // before the window goes away
}

TEST_F(SessionTest, TokenAssignNeedsALevelAbove100) {
    startSession(100);
    logIn(42);
    ASSERT_TRUE(server_.readUntil(MSG_VIDEO_INFO));
    EXPECT_FALSE(session_->queueCommand(CMD_TOKEN_ASSIGN, 9, 1));
    // the server raises the own level; another member's level change does not count
    ASSERT_TRUE(server_.send(MemberLevel{9, 900}));
    ASSERT_TRUE(server_.send(MemberLevel{42, 500}));
    ASSERT_TRUE(
        events_.waitFor([](const auto& e) { return e.kind() == EVT_MEMBER_LEVEL && e[1] == 42; }));
    EXPECT_EQ(session_->ownLevel(), 500);
    ASSERT_TRUE(session_->queueCommand(CMD_TOKEN_ASSIGN, 9, 2));
    const auto f = server_.readUntil(MSG_TOKEN_OP_EX);
    ASSERT_TRUE(f);
    EXPECT_EQ(std::get<TokenOpEx>(f->message), (TokenOpEx{42, 0, 9, 2}));
}

TEST_F(SessionTest, CommandTable) {
    startSession();
    logIn(42);
    ASSERT_TRUE(server_.readUntil(MSG_VIDEO_INFO));
    const std::int32_t pair[2] = {5, 6};
    ClarvoVideoInfo vi{42, 1, 256, (176 << 16) | 144, 15, 0, "dev"};
    struct Row {
        int code, a1;
        std::intptr_t a2;
        Message expected;
    };
    const std::vector<Row> rows = {
        {CMD_LEAVE, 0, 0, Leave{}},
        {CMD_KICK, 9, 0, Kick{9}},
        {CMD_SET_LEVEL, 9, 500, MemberLevel{9, 500}},
        {CMD_DISABLE_CHAT, 9, 0, ChatEnable{9, 0}},
        {CMD_TOKEN_OP_1, 0, 0, TokenOp{42, 1}},
        {CMD_TOKEN_OP_2, 0, 0, TokenOp{42, 2}},
        {CMD_TOKEN_OP_3, 0, 0, TokenOp{42, 3}},
        {CMD_TOKEN_OP_4, 0, 0, TokenOp{42, 4}},
        {CMD_TOKEN_ASSIGN, 9, 3, TokenOpEx{42, 0, 9, 3}},
        {CMD_TOKEN_EX_1, 2, 1, TokenOpEx{42, 1, 2, 1}},
        {CMD_TOKEN_EX_2, 2, 60, TokenOpEx{42, 2, 2, 60}},
        {CMD_TOKEN_EX_3, 9, 1, TokenOpEx{42, 3, 9, 1}},
        {CMD_TOKEN_OP_1_FOR, 9, 0, TokenOp{9, 1}},
        {CMD_SET_MAX_VIDEO_FLUX, 0, 77, MaxVideoFlux{77}},
        {CMD_VIDEO_INFO, 0, reinterpret_cast<std::intptr_t>(&vi),
         VideoInfo{42, 1, 256, (176 << 16) | 144, 15, 0, "dev"}},
        {CMD_SIGNAL, 0, 0, Signal{}},
        {CMD_VIDEO_RECV_SWITCH, 0, 1, VideoRecvSwitch{42, 1}},
        {CMD_SESSION_PAIR, 0, reinterpret_cast<std::intptr_t>(pair), SessionPair{5, 6}},
    };
    EXPECT_FALSE(session_->queueCommand(0x1004, 0, 0));
    EXPECT_FALSE(session_->queueCommand(CMD_SESSION_PAIR, 0, 0));
    for (const Row& row : rows) {
        ASSERT_TRUE(session_->queueCommand(row.code, row.a1, row.a2)) << row.code;
        std::optional<ParsedFrame> f;
        do {
            f = server_.readFrame();
        } while (f && f->header.type == MSG_HEARTBEAT);
        ASSERT_TRUE(f) << row.code;
        EXPECT_EQ(f->message, row.expected) << row.code;
    }
}

TEST_F(SessionTest, CommandsBeforeSessionInfoAreDropped) {
    startSession();
    EXPECT_FALSE(session_->queueCommand(CMD_TOKEN_OP_2, 0, 0));
    EXPECT_FALSE(session_->queueData("Ahello", -1, 0));
    session_->stop();
    // the server saw the login only, then the close: no MSG_LEAVE without a sender
    EXPECT_FALSE(server_.readFrame(500));
}

TEST_F(SessionTest, StopAfterLoginSendsLeaveBeforeClosing) {
    CallbackWatch watch;
    settings_.set(PARAM_EVENT_CALLBACK, reinterpret_cast<void*>(&CallbackWatch::callback), 4);
    settings_.set(PARAM_EVENT_USER, &watch, 4);
    startSession();
    ASSERT_TRUE(server_.send(SessionInfo{7, 42, udp_.port(), 0}));
    ASSERT_TRUE(watch.events.waitKind(EVT_LOGGED_IN));
    ASSERT_TRUE(server_.readUntil(MSG_VIDEO_INFO));
    // The server keeps raising events while the session stops: none may be
    // delivered once stop() has returned.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding.load() && server_.send(MemberLeave{9})) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool flowing = eventually([&] { return watch.calls() > 20; });
    session_->stop();
    watch.noteClosed();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    feeding.store(false);
    feeder.join();
    ASSERT_TRUE(flowing);
    EXPECT_FALSE(watch.runningAtClose());
    EXPECT_EQ(watch.late(), 0);
    const auto f = server_.readUntil(MSG_LEAVE, 2000);
    ASSERT_TRUE(f);
    EXPECT_TRUE(server_.waitPeerClosed());
    EXPECT_EQ(logText(), "");  // closing the channels on purpose is no error
    EXPECT_EQ(watch.events.count(EVT_ERROR), 0u);
}

TEST_F(SessionTest, ProxyTypeOutsideTheKnownOnesOpensNothing) {
    const std::int32_t type = 200;
    settings_.set(PARAM_PROXY_TYPE, &type, 4);
    LoginRequest r = makeRequest(server_.port(), 10001, 1001, 0, "x");
    session_ = std::make_unique<SessionClient>(r, settings_, clock_, log_);
    session_->start();
    const auto error = events_.waitKind(EVT_ERROR);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)[1], ERR_CONNECT);
    EXPECT_FALSE(server_.connectionPending(300));
    EXPECT_EQ(events_.count(EVT_ERROR), 1u);
}

TEST_F(SessionTest, HttpProxyLeavesTheStreamChannelClosed) {
    // With type 133 the control channel goes through the proxy (here: straight to the fake
    // server, which answers the CONNECT itself); the stream channel stays closed and its
    // receiver's first read ends the session.
    const std::int32_t type = 133, port = server_.port();
    settings_.set(PARAM_PROXY_TYPE, &type, 4);
    settings_.set(PARAM_PROXY_HOST, "127.0.0.1", 9);
    settings_.set(PARAM_PROXY_PORT, &port, 4);
    LoginRequest r = makeRequest(1, 10001, 1001, 0, "x");
    session_ = std::make_unique<SessionClient>(r, settings_, clock_, log_);
    session_->start();
    ASSERT_TRUE(server_.accept());
    // the CONNECT request for the server's address, then the answer
    const auto request = server_.readText("\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->starts_with("CONNECT 127.0.0.1:1 HTTP/1.1\r\n")) << *request;
    ASSERT_TRUE(server_.sendRaw(
        std::vector<std::uint8_t>({'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0', ' ',
                                   'O', 'K', '\r', '\n', '\r', '\n'})));
    const auto login = server_.readUntil(MSG_LOGIN);
    ASSERT_TRUE(login) << "no login through the tunnel";
    EXPECT_EQ(std::get<Login>(login->message).gid, 10001);
    ASSERT_TRUE(server_.send(SessionInfo{7, 42, udp_.port(), 0}));
    const auto error = events_.waitKind(EVT_ERROR);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)[1], ERR_CHANNEL);
    EXPECT_FALSE(udp_.recv(200));
    // a closed channel has no system error to report
    const std::string text = logText();
    EXPECT_NE(text.find("ERROR - Recv Error 0\n"), std::string::npos) << text;
}

}  // namespace

namespace {

// Video with capture and no camera: the hub runs the still picture. The own
// mic decides the encoder's rate; MSG_VIDEO_SEND permits sending; a changed
// PARAM_VIDEO_BITRATE reaches the encoder and MSG_VIDEO_INFO.
TEST_F(SessionTest, OwnMicAndPermissionReachTheCaptureHubAndSender) {
    const std::int32_t on = 1, kbps = 300;
    settings_.set(PARAM_VIDEO, &on, 4);
    settings_.set(PARAM_VIDEO_BITRATE, &kbps, 4);
    const std::int32_t xvid = 2;
    settings_.set(PARAM_VIDEO_CODEC, &xvid, 4);
    startSession();
    logIn(42);
    const auto hub = session_->captureHub();
    const auto sender = session_->videoSender();
    ASSERT_NE(hub, nullptr);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(session_->videoPlayer(), nullptr);
    EXPECT_TRUE(eventually([&] { return hub->running(); }));
    EXPECT_EQ(hub->bitrateKbps(), 300);
    EXPECT_FALSE(sender->sending());      // not permitted before MSG_VIDEO_SEND
    EXPECT_FALSE(session_->haveVideo());  // the still picture
    ASSERT_TRUE(server_.send(VideoSend{42, 1}));
    EXPECT_TRUE(eventually([&] { return sender->sending(); }));
    ASSERT_TRUE(server_.send(TokenStatus{2, 42, 1, 0}));  // the own session takes mic 2
    EXPECT_TRUE(eventually([&] { return hub->bitrateKbps() == 64; }));
    ASSERT_TRUE(server_.send(TokenStatus{2, 42, 0, 0}));
    ASSERT_TRUE(server_.send(TokenStatus{1, 42, 1, 0}));  // then mic 1
    EXPECT_TRUE(eventually([&] { return hub->bitrateKbps() == 300; }));
    // Units flow to the stream channel while permitted.
    EXPECT_TRUE(eventually([&] { return sender->unitsSent() > 0; }, 3000));
    const std::int32_t faster = 500;
    settings_.set(PARAM_VIDEO_BITRATE, &faster, 4);
    session_->applyParameter(PARAM_VIDEO_BITRATE, &faster, 4);
    EXPECT_EQ(hub->bitrateKbps(), 500);
    const auto first = server_.readUntil(MSG_VIDEO_INFO);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<VideoInfo>(first->message).bitrate, 300000);  // bit/s after the login
    const auto info = server_.readUntil(MSG_VIDEO_INFO);
    ASSERT_TRUE(info);
    EXPECT_EQ(std::get<VideoInfo>(info->message).bitrate, 500);  // kbit/s after a change
    ASSERT_TRUE(server_.send(VideoSend{42, 0}));
    EXPECT_TRUE(eventually([&] { return !sender->sending(); }));
}

// The application's calls meet the video objects while the receiver makes them at the
// login and while stop() lets go of them: each call finds an object whole or none (the
// thread and address sanitizer builds report a call on one being made or destroyed).
TEST_F(SessionTest, ApplicationCallsMeetTheMediaObjectsWholeOrNotAtAll) {
    const std::int32_t on = 1;
    settings_.set(PARAM_VIDEO, &on, 4);
    startSession();
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> sawAll{0}, counters{0};
    std::atomic<bool> video{false};
    std::thread app([&] {
        while (!done.load()) {
            const auto hub = session_->captureHub();
            const auto sender = session_->videoSender();
            const auto player = session_->videoPlayer();
            video.store(session_->haveVideo());
            if (hub != nullptr && sender != nullptr && player != nullptr) {
                // Their counters, read while their threads run.
                counters.store(hub->unitsEncoded() + sender->unitsSent() + player->unitsQueued());
                sawAll.fetch_add(1);
            }
        }
    });
    logIn(42);
    EXPECT_TRUE(eventually([&] { return sawAll.load() > 0; }));
    session_->stop();
    done.store(true);
    app.join();
    // stop() has let go of every one
    EXPECT_EQ(session_->captureHub(), nullptr);
    EXPECT_EQ(session_->videoSender(), nullptr);
    EXPECT_EQ(session_->videoPlayer(), nullptr);
}

}  // namespace

// A kind added to the catalogue needs an entry in the session's table: a handler, or
// its place among the kinds that only count as activity.
TEST(SessionMessageTable, EveryKindIsHandledOrListedAsLeftAlone) {
    const SessionClient::MessageTable& table = SessionClient::messageHandlers();
    for (std::size_t kind = 0; kind < SessionClient::MessageTable::kKinds; ++kind) {
        EXPECT_TRUE(table.listed(kind)) << "kind " << kind << ", message type " << kindType(kind);
    }
    EXPECT_FALSE(table.handles(kindIndex<Unknown>()));
}

}  // namespace parla::viewlib::test
