// The real parla-roomd process driven over raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "server/src/Hub.h"
#include "server/tests/Harness.h"

namespace parla::server::test {
namespace {

// The same constant goes into the fake back end and into the server's configuration, so the two
// sides agree unless a test sets a different secret on purpose, as the reason 7 test does.
constexpr const char* kSecret = "test-secret-8e1f";

// Google Test builds a new fixture for each test, so sessions, grants and recorded requests do not
// carry over. The server does not run until a test calls startServer; only then does roomd.port()
// have something to connect to. waitFor passes over frames of other types, so the order of waitFor
// calls on one client states the expected order of arrival.
class ServerTest : public ::testing::Test {
  protected:
    // The two verification lines go after the caller's own lines, because the back end's URL is
    // known only at run time. The assertion leaves this helper but not the calling test, so a
    // failed start shows up again in the next connect.
    void startServer(std::vector<std::string> lines = {}) {
        lines.push_back("verify-url = " + backEnd.url());
        lines.push_back(std::string("verify-secret = ") + kSecret);
        ASSERT_TRUE(roomd.start(lines)) << roomd.log();
    }

    // A logged-in client whose login the back end grants at the given level.
    std::unique_ptr<RawClient> enter(std::int32_t gid, int level,
                                     const std::string& roomPara = "300;300;300",
                                     std::int32_t roomId = 1001) {
        // The grant has to be in place before the login goes out, since the server asks the back
        // end while it handles the login.
        backEnd.allow(gid, level);
        // The room's mics come from the back end's record of the room.
        if (auto mics = parseRoomPara(roomPara)) {
            backEnd.setRoomMics(roomId, *mics);
        }
        // The client is handed out by pointer so that null can stand for a refused login. The
        // checks here are EXPECTs because Google Test's fatal assertions need a function returning
        // void; callers therefore assert on the pointer before using it.
        auto c = std::make_unique<RawClient>();
        EXPECT_TRUE(c->connect(roomd.port()));
        auto info = c->login(roomId, gid, 0, roomPara);
        EXPECT_TRUE(info.has_value()) << "GID " << gid;
        if (!info) {
            return nullptr;
        }
        // Wait for the own entry: the room is then fully described.
        auto own = c->waitFor<proto::MemberJoin>(
            [&](const proto::MemberJoin& j) { return j.sessionId == c->sid(); });
        // Members who came earlier are announced before the own entry, so this wait also uses up
        // their joins. Joins of later members stay unread: after enter(1) and enter(2), the first
        // client still has the second one's MemberJoin waiting.
        EXPECT_TRUE(own.has_value());
        return c;
    }

    // The order of these two members matters: C++ destroys them in reverse, so the server object
    // goes first and the back end outlives it.
    FakeBackEnd backEnd{kSecret};
    RoomdProcess roomd;
};

// Follows two members through a whole visit: verification request, room description, join,
// departure. It logs in by hand instead of through enter, because it needs the frames that enter
// would swallow.
TEST_F(ServerTest, LoginIsVerifiedAndEveryMemberAnnouncedWithItsTail) {
    startServer();
    backEnd.allow(10001, 900);
    RawClient a;
    ASSERT_TRUE(a.connect(roomd.port()));
    auto info = a.login(1001, 10001, 0);
    ASSERT_TRUE(info);
    EXPECT_GT(info->sessionId, 0);
    EXPECT_EQ(info->groupId, 1001);
    EXPECT_GT(info->streamPort, 0);
    EXPECT_EQ(info->videoOnTcp, 0);
    auto reqs = backEnd.requests();
    // One login must cause exactly one verification request, carrying the account, the room, the
    // peer's address and the secret.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].gid, 10001);
    EXPECT_EQ(reqs[0].roomId, 1001);
    EXPECT_EQ(reqs[0].addr, "127.0.0.1");
    EXPECT_EQ(reqs[0].secret, kSecret);

    int configs = 0;
    std::optional<proto::MemberJoin> own;
    // The room is empty at this point, so the first MemberJoin must be the client's own. The loop
    // ends there, which means the three mic configurations are counted only if they come before
    // it.
    while (!own) {
        auto m = a.next();
        ASSERT_TRUE(m);
        if (auto* c = std::get_if<proto::TokenConfig>(&*m)) {
            EXPECT_EQ(c->tokenEnable, 1);
            EXPECT_EQ(c->tokenDuration, 300);
            ++configs;
        }
        if (auto* j = std::get_if<proto::MemberJoin>(&*m)) {
            own = *j;
        }
    }
    EXPECT_EQ(configs, 3);
    EXPECT_EQ(own->sessionId, info->sessionId);
    EXPECT_EQ(own->level, 900);
    EXPECT_EQ(own->gid, 10001);
    EXPECT_EQ(own->tail, tailFor(10001));

    // The newcomer claims 900; the back end says 100.
    backEnd.allow(10002, 100);
    RawClient b;
    ASSERT_TRUE(b.connect(roomd.port()));
    ASSERT_TRUE(b.login(1001, 10002, 900));
    // The newcomer hears of the member already present first and of itself last. enter relies on
    // this order when it treats the own entry as the end of the room's description.
    auto first = b.waitFor<proto::MemberJoin>();
    auto second = b.waitFor<proto::MemberJoin>();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sessionId, a.sid());
    EXPECT_EQ(first->tail, tailFor(10001));
    EXPECT_EQ(second->sessionId, b.sid());
    // The level in the announcement is the 100 granted by the back end, not the 900 sent in the
    // login.
    EXPECT_EQ(second->level, 100);
    // The loop above already took a's own join, so the next one a reads must be b's.
    auto atA = a.waitFor<proto::MemberJoin>();
    ASSERT_TRUE(atA);
    EXPECT_EQ(atA->sessionId, b.sid());
    EXPECT_EQ(atA->tail, tailFor(10002));

    b.sendMessage(proto::Leave{});
    auto left = a.waitFor<proto::MemberLeave>();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->sessionId, b.sid());
    EXPECT_TRUE(b.waitClosed());
}

// The setup leaves room 1001 full with two members and room 1002 with one, three sessions out of
// four. Each refusal can then have only the cause its case names.
TEST_F(ServerTest, RefusalsCloseOnlyTheRefusedConnection) {
    startServer({"max-sessions = 4", "max-room-members = 2"});
    auto a = enter(1, 0);
    auto b = enter(2, 0);
    auto d = enter(4, 0, "300;300;300", 1002);
    ASSERT_TRUE(a && b && d);

    // The flag allowed says whether the back end is told to grant gid before the attempt; reason
    // is the code expected in the LoginAck.
    struct Case {
        const char* name;
        std::int32_t gid, roomId, protocol;
        bool allowed;
        int reason;
    };
    // The order counts. Account 6 tries room 1002 while it still has a free place, so the answer
    // is 6 and not 3. The server-full case comes last because it uses up the last session.
    const Case cases[] = {
        {"protocol version", 5, 1003, 256, true, 1},
        {"room full", 3, 1001, 257, true, 3},
        {"not verified", 6, 1002, 257, false, 6},
        {"server full", 5, 1003, 257, true, 2},  // after e comes in
    };
    // Declared outside the loop so that the fourth session is still open while the last case logs
    // in.
    std::unique_ptr<RawClient> e;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Room 1002 holds just d, so e fits under the room limit of 2 and brings the total to 3 +
        // 1 = 4, the session limit. Room 1003 is empty, so the refusal that follows comes from the
        // server limit.
        if (c.reason == 2) {
            e = enter(8, 0, "300;300;300", 1002);
            ASSERT_TRUE(e);
        }
        if (c.allowed) {
            backEnd.allow(c.gid, 0);
        }
        RawClient x;
        ASSERT_TRUE(x.connect(roomd.port()));
        proto::LoginAck ack;
        // On a refusal login returns nothing and leaves the server's answer in ack, which is where
        // the reason is read from.
        EXPECT_FALSE(x.login(c.roomId, c.gid, 0, "300;300;300", &ack, c.protocol));
        EXPECT_EQ(ack.loginAck, 0);
        EXPECT_EQ(ack.reason, c.reason);
        EXPECT_TRUE(x.waitClosed());
    }
    // The members are still served.
    a->sendMessage(proto::Data{0, 0, 1, "Astill here"});
    auto got = b->waitFor<proto::Data>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "Astill here");
}

// A bystander enters first so that there is someone to see the older session go. Both sessions
// belong to account 10001, so the session id is what tells them apart.
TEST_F(ServerTest, SecondLoginOfAnAccountReplacesTheOlderSession) {
    startServer();
    auto other = enter(7, 0);
    auto old = enter(10001, 0);
    auto fresh = enter(10001, 0);
    ASSERT_TRUE(other && old && fresh);
    // The replaced client gets a further LoginAck, this time with reason 5, before its connection
    // is closed. That tells it why it was dropped.
    auto ack = old->waitFor<proto::LoginAck>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->reason, 5);
    EXPECT_TRUE(old->waitClosed());
    // The departure must name the old session's id. With the new one's id, the other members would
    // remove the session that is still there.
    auto left = other->waitFor<proto::MemberLeave>();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->sessionId, old->sid());
}

TEST_F(ServerTest, SecondLoginRefusedWhenConfigured) {
    startServer({"duplicate-login = refuse"});
    auto first = enter(10001, 0);
    ASSERT_TRUE(first);
    RawClient second;
    ASSERT_TRUE(second.connect(roomd.port()));
    proto::LoginAck ack;
    EXPECT_FALSE(second.login(1001, 10001, 0, "", &ack));
    EXPECT_EQ(ack.reason, 4);
    EXPECT_TRUE(second.waitClosed());
    // A sender receives its own room line back, so this echo shows that the refused login left the
    // first session working.
    first->sendMessage(proto::Data{0, 0, 1, "Ame"});
    EXPECT_TRUE(first->waitFor<proto::Data>());
}

// Reason 7 covers a verification that could not be completed, as opposed to reason 6, where the
// back end answered and did not grant the account.
TEST_F(ServerTest, FailedVerificationRefusesWithReason7) {
    // One server with the wrong secret, one whose back end is not there (a
    // port held by a socket that never listens refuses connections).
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero in the zeroed address, so bind picks a free one and getsockname reads
    // back which. The socket is kept open until both servers have been tried, so no other process
    // can take the port and answer.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string deadUrl =
        "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/internal/verify";

    // Two servers with different settings are needed, so the test starts its own and leaves the
    // fixture's one unstarted.
    RoomdProcess wrongSecret, noBackEnd;
    ASSERT_TRUE(
        wrongSecret.start({"verify-url = " + backEnd.url(), "verify-secret = mismatched-secret"}));
    ASSERT_TRUE(
        noBackEnd.start({"verify-url = " + deadUrl, std::string("verify-secret = ") + kSecret}));
    // The account is granted, so a refusal cannot come from a missing grant.
    backEnd.allow(10001, 900);
    for (RoomdProcess* p : {&wrongSecret, &noBackEnd}) {
        RawClient x;
        ASSERT_TRUE(x.connect(p->port()));
        proto::LoginAck ack;
        EXPECT_FALSE(x.login(1001, 10001, 0, "", &ack));
        EXPECT_EQ(ack.reason, 7);
        EXPECT_TRUE(x.waitClosed());
    }
    ::close(holder);
    // A failed verification is a likely moment to log the settings in use, so the configured
    // secret is searched for in that server's log.
    EXPECT_EQ(wrongSecret.log().find("mismatched-secret"), std::string::npos)
        << "no secret in the log";
}

// Verification must not block the server's handling of other connections.
TEST_F(ServerTest, SlowBackEndDoesNotHoldUpOtherSessions) {
    startServer();
    auto a = enter(1, 0);
    auto b = enter(2, 0);
    ASSERT_TRUE(a && b);
    // The delay is set after a and b are in, so it holds up c's login alone.
    backEnd.setDelayMs(3000);
    backEnd.allow(3, 0);
    RawClient c;
    ASSERT_TRUE(c.connect(roomd.port()));
    // The login is built and sent by hand because the login helper waits for the answer, and the
    // test has to act while that answer is still outstanding.
    proto::Login l;
    l.roomId = 1001;
    l.gid = 3;
    l.ticket = "ticket-3";
    l.tail = tailFor(3);
    ASSERT_TRUE(c.sendMessage(l));
    // Requests one and two came from a and b, so the third proves that the server is now waiting
    // on the back end for c. Speaking earlier would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return backEnd.requests().size() == 3; }));
    a->sendMessage(proto::Data{0, 0, 1, "Awhile waiting"});
    auto got = b->waitFor<proto::Data>();
    ASSERT_TRUE(got);
    // Polling with zero wait shows c still unanswered after b has already received a's line, so
    // the line was served during the verification.
    EXPECT_FALSE(c.next(0)) << "the pending login is answered only after the back end";
    EXPECT_TRUE(c.waitFor<proto::SessionInfo>());
}

TEST_F(ServerTest, MicQueueAndTimedHandOver) {
    startServer();
    // The first member brings a one-second limit for mic 1. b then enters with the default text,
    // which sets the back end's record to 300, so the hand-over below depends on the open room
    // keeping its first values.
    auto a = enter(1, 100, "1;-1;-1");
    auto b = enter(2, 100);
    ASSERT_TRUE(a && b);
    // A request is first announced as a queue entry and then, as the mic is free, as a TokenStatus
    // of 1. The commandSessionId of 0 shows that no administrator was involved.
    a->sendMessage(proto::TokenOp{a->sid(), 2});
    auto queued = b->waitFor<proto::TokenOp>();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->sessionId, a->sid());
    EXPECT_EQ(queued->tokenOp, 2);
    auto took = b->waitFor<proto::TokenStatus>();
    ASSERT_TRUE(took);
    EXPECT_EQ(took->tokenId, 1);
    EXPECT_EQ(took->sessionId, a->sid());
    EXPECT_EQ(took->tokenStatus, 1);
    EXPECT_EQ(took->commandSessionId, 0);
    // The holder alone is checked for a permit to send video: sendOp 1 on taking the mic, and 0
    // once it is lost.
    auto permit = a->waitFor<proto::VideoSend>();
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->sendSessionId, a->sid());
    EXPECT_EQ(permit->sendOp, 1);

    b->sendMessage(proto::TokenOp{b->sid(), 2});
    // One second later the mic moves on to the head of the queue.
    auto released = b->waitFor<proto::TokenStatus>();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->sessionId, a->sid());
    EXPECT_EQ(released->tokenStatus, 0);
    // The release of a must arrive before b's turn is announced, so that clients do not see two
    // holders of one mic.
    auto next = b->waitFor<proto::TokenStatus>();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->sessionId, b->sid());
    EXPECT_EQ(next->tokenStatus, 1);
    auto stop = a->waitFor<proto::VideoSend>();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->sendOp, 0);
}

TEST_F(ServerTest, MicAdministrationNamesTheAdministratorAndChecksRights) {
    startServer();
    auto owner = enter(1, 900);
    auto user = enter(2, 100);
    ASSERT_TRUE(owner && user);
    // A level-100 member may not hand out mics; the marker shows nothing happened before it.
    user->sendMessage(proto::TokenOpEx{user->sid(), 0, user->sid(), 2});
    user->sendMessage(proto::Data{0, 0, 1, "Amarker"});
    auto m = owner->waitFor<proto::Data>();
    ASSERT_TRUE(m);
    auto noStatus = owner->next(200);
    EXPECT_FALSE(noStatus && std::holds_alternative<proto::TokenStatus>(*noStatus));

    // The second field of TokenOpEx selects the action and changes how the last two are read. Here
    // 0 puts the member on mic 2; further down, {1, 2, 0} disables mic 2 and {2, 1, 42} sets mic
    // 1's duration to 42.
    owner->sendMessage(proto::TokenOpEx{owner->sid(), 0, user->sid(), 2});
    auto st = user->waitFor<proto::TokenStatus>();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->tokenId, 2);
    EXPECT_EQ(st->sessionId, user->sid());
    // Unlike a mic taken from the queue, which reports 0, this status names the administrator who
    // gave it.
    EXPECT_EQ(st->commandSessionId, owner->sid());

    owner->sendMessage(proto::TokenOpEx{owner->sid(), 1, 2, 0});
    auto cfg = user->waitFor<proto::TokenConfig>();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->tokenId, 2);
    EXPECT_EQ(cfg->tokenEnable, 0);
    // The user is still on mic 2 when it is disabled, so the configuration change is followed by a
    // status of 0 that takes the mic away, again naming the owner.
    auto off = user->waitFor<proto::TokenStatus>();
    ASSERT_TRUE(off);
    EXPECT_EQ(off->tokenStatus, 0);
    EXPECT_EQ(off->commandSessionId, owner->sid());

    owner->sendMessage(proto::TokenOpEx{owner->sid(), 2, 1, 42});
    auto dur = user->waitFor<proto::TokenConfig>();
    ASSERT_TRUE(dur);
    EXPECT_EQ(dur->tokenId, 1);
    EXPECT_EQ(dur->tokenDuration, 42);
}

TEST_F(ServerTest, RoomDataRoutingUsesTheSendersOwnSessionId) {
    startServer();
    auto a = enter(1, 0);
    auto b = enter(2, 0);
    auto c = enter(3, 0);
    ASSERT_TRUE(a && b && c);

    // The fields are sender, receiver, kind and text. The server replaces the claimed 4242 with
    // the connection's own session id, and a receiver of 0 reaches everyone, the sender included.
    a->sendMessage(proto::Data{4242, 0, 7, "Ato all"});  // claims to be 4242
    for (RawClient* r : {a.get(), b.get(), c.get()}) {
        auto d = r->waitFor<proto::Data>();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->from, a->sid());
        EXPECT_EQ(d->to, 0);
        EXPECT_EQ(d->kind, 7);
        EXPECT_EQ(d->text, "Ato all");
    }
    // A horn line passes once the back end confirms that the sender bought one.
    backEnd.confirmConsumes(true);
    // A line for one member goes to that member and back to the sender. The next line, sent on the
    // same connection, serves as the marker for c.
    a->sendMessage(proto::Data{0, b->sid(), 1, "Ajust b"});
    a->sendMessage(proto::Data{0, -1, 0, "Dafter"});
    for (RawClient* r : {a.get(), b.get()}) {
        auto d = r->waitFor<proto::Data>();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->text, "Ajust b");
        EXPECT_EQ(d->to, b->sid());
        EXPECT_EQ(d->kind, 1);
    }
    // If c had been sent the private line, this wait would have returned it first. Getting
    // "Dafter" as the next room line shows that it was not.
    auto atC = c->waitFor<proto::Data>();
    ASSERT_TRUE(atC);
    EXPECT_EQ(atC->text, "Dafter");
    EXPECT_EQ(atC->to, -1);
    // One entry means that the line starting with D was confirmed with the back end, while the
    // lines starting with A were not.
    EXPECT_EQ(backEnd.consumeKinds(), std::vector<std::string>{"D"});
}

// Each case sends one malformed frame on its own connection, then checks that a and b can still
// talk.
TEST_F(ServerTest, BadInputEndsOnlyThatConnection) {
    startServer();
    auto a = enter(1, 0);
    auto b = enter(2, 0);
    ASSERT_TRUE(a && b);

    auto frame = [](std::uint8_t m1, std::uint8_t m2, std::uint32_t type, std::uint32_t len,
                    std::string body) {
        // Ten header bytes: two marker bytes, then type and body length as big-endian 32-bit
        // numbers at offsets 2 and 6. The length is passed separately so that it can disagree with
        // the body. frame(8, 17, 150, 3, "abc") gives 08 11 00 00 00 96 00 00 00 03 61 62 63.
        std::string f(10, '\0');
        f[0] = static_cast<char>(m1);
        f[1] = static_cast<char>(m2);
        proto::writeBe32(reinterpret_cast<std::uint8_t*>(f.data()) + 2, type);
        proto::writeBe32(reinterpret_cast<std::uint8_t*>(f.data()) + 6, len);
        return f + body;
    };
    struct Case {
        const char* name;
        bool loggedIn;
        std::string bytes;
        const char* logText;
    };
    // The over-long case announces 1601 bytes and sends none, so the server has to end the
    // connection on the header alone instead of waiting for the body. In the last three cases
    // length and body agree, and the fault lies in the content.
    const Case cases[] = {
        {"wrong marker", true, frame(8, 16, 1, 0, ""), "bad marker"},
        {"over-long length", true, frame(8, 17, 150, 1601, ""), ""},
        {"login without end of fields", false, frame(8, 17, 110, 5, "GID: "), ""},
        {"token op without its keys", true, frame(8, 17, 142, 4, "\r\n\r\n"), ""},
        {"data too short", true, frame(8, 17, 150, 3, "abc"), ""},
    };
    // Raised before each login, giving 101, 102 and so on. A repeated account would replace an
    // older session and add departures of its own.
    std::int32_t gid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RawClient> x;
        if (c.loggedIn) {
            x = enter(++gid, 0);
            ASSERT_TRUE(x);
        } else {
            x = std::make_unique<RawClient>();
            ASSERT_TRUE(x->connect(roomd.port()));
        }
        ASSERT_TRUE(x->sendBytes(c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(x->waitClosed());
        // A connection that never logged in was not a member, so there is no departure to wait
        // for.
        if (c.loggedIn) {
            auto left = a->waitFor<proto::MemberLeave>();
            ASSERT_TRUE(left);
            EXPECT_EQ(left->sessionId, x->sid());
        }
        // The case name makes the text unique, so b cannot mistake a line from an earlier round
        // for this one.
        a->sendMessage(proto::Data{0, 0, 1, std::string("Aafter ") + c.name});
        auto d = b->waitFor<proto::Data>(
            [&](const proto::Data& d) { return d.text == std::string("Aafter ") + c.name; });
        EXPECT_TRUE(d);
    }
    // The log is polled because its text may lag behind the closed sockets. The count must be
    // exactly five, one for each bad connection; a and b are still open and add none.
    EXPECT_TRUE(waitUntil([&] {
        std::string log = roomd.log();
        std::size_t n = 0;
        for (std::size_t p = log.find("connection ended"); p != std::string::npos;
             p = log.find("connection ended", p + 1)) {
            ++n;
        }
        return n == std::size(cases);
    })) << roomd.log();
}

TEST_F(ServerTest, SilentSessionIsDroppedAndHeartbeatsKeepComing) {
    startServer({"idle-timeout-ms = 1500", "heartbeat-ms = 300"});
    auto a = enter(1, 0);
    auto silent = enter(2, 0);
    ASSERT_TRUE(a && silent);
    bool heartbeat = false, left = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Each round sends a heartbeat and then waits at most 200 ms, well inside the 1500 ms idle
    // limit, so a stays connected while the silent client runs out of time. The 15-second deadline
    // keeps a failure from hanging the test.
    while (!(heartbeat && left) && std::chrono::steady_clock::now() < deadline) {
        a->sendMessage(proto::Heartbeat{});
        auto m = a->next(200);
        if (!m) {
            continue;
        }
        heartbeat = heartbeat || std::holds_alternative<proto::Heartbeat>(*m);
        if (auto* l = std::get_if<proto::MemberLeave>(&*m)) {
            EXPECT_EQ(l->sessionId, silent->sid());
            left = true;
        }
    }
    EXPECT_TRUE(heartbeat);
    EXPECT_TRUE(left);
    EXPECT_TRUE(silent->waitClosed());
    EXPECT_FALSE(a->closed());
}

// Refused commands bring no answer that the test could wait for, so their lack of effect is
// checked through later frames.
TEST_F(ServerTest, KickLevelsAndMuteAreCheckedOnTheServer) {
    startServer({"chat-mute-ms = 500"});
    auto owner = enter(1, 900);
    auto admin = enter(2, 500);
    auto user = enter(3, 100);
    ASSERT_TRUE(owner && admin && user);

    user->sendMessage(proto::Kick{admin->sid()});             // refused: level 100
    user->sendMessage(proto::MemberLevel{user->sid(), 900});  // refused
    admin->sendMessage(proto::ChatEnable{user->sid(), 0});
    auto muted = user->waitFor<proto::ChatEnable>();
    ASSERT_TRUE(muted);
    EXPECT_EQ(muted->sessionId, user->sid());
    EXPECT_EQ(muted->chatEnable, 0);
    // Nobody asks for this: the server lifts the mute by itself when the configured 500 ms are
    // over.
    auto unmuted = user->waitFor<proto::ChatEnable>();
    ASSERT_TRUE(unmuted);
    EXPECT_EQ(unmuted->chatEnable, 1);

    owner->sendMessage(proto::MemberLevel{user->sid(), 500});
    // This also checks the user's refused attempt to raise itself. Had it worked, the first
    // MemberLevel to reach admin would carry 900, not 500.
    auto lv = admin->waitFor<proto::MemberLevel>();
    ASSERT_TRUE(lv);
    EXPECT_EQ(lv->sessionId, user->sid());
    EXPECT_EQ(lv->level, 500);

    owner->sendMessage(proto::Kick{user->sid()});
    auto kick = user->waitFor<proto::Kick>();
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->sessionId, user->sid());
    EXPECT_TRUE(user->waitClosed());
    auto left = admin->waitFor<proto::MemberLeave>();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->sessionId, user->sid());
    // The user's refused kick was aimed at admin, so an open connection here shows that it had no
    // effect.
    EXPECT_FALSE(admin->closed());
}

TEST_F(ServerTest, AudioOfMicHoldersIsRelayedOnTheReceiversStreamPorts) {
    startServer();
    auto a = enter(1, 0);
    auto b = enter(2, 0);
    auto c = enter(3, 0);
    ASSERT_TRUE(a && b && c);
    // Each client sends a keep-alive from its stream socket before any media. It is the only
    // stream packet b sends, so the server has nothing else from that socket to go by when it
    // relays to b.
    for (RawClient* r : {a.get(), b.get(), c.get()}) {
        ASSERT_TRUE(r->openStream());
        auto ka = proto::buildKeepAlive(0, 1);
        ASSERT_TRUE(r->sendStream(ka.data(), ka.size()));
    }
    a->sendMessage(proto::TokenOp{a->sid(), 2});  // a holds mic 1
    ASSERT_TRUE(b->waitFor<proto::TokenStatus>());

    // The top three bits of the first byte after the header hold the mic, counted from zero: 2 <<
    // 5 is 0x40 and claims mic 3. The tag in the last byte tells whose packet arrived.
    auto audio = [](std::uint8_t slotBits, char tag) {
        std::vector<std::uint8_t> p(proto::kStreamHeaderSize + 4 + 8, 0);
        proto::StreamHeader h;
        h.payloadType = proto::PT_AUDIO;
        h.sequence = 1;
        h.encode(p.data());
        p[proto::kStreamHeaderSize] = static_cast<std::uint8_t>(slotBits << 5);
        p.back() = static_cast<std::uint8_t>(tag);
        return p;
    };
    // c is not on a mic: its packet goes nowhere. a claims slot 3 but holds mic 1.
    auto fromC = audio(0, 'c');
    // Sent before a's packet, so that if it were relayed, b could receive the tag c where a is
    // expected.
    c->sendStream(fromC.data(), fromC.size());
    auto fromA = audio(2, 'a');
    std::optional<std::vector<std::uint8_t>> got;
    // Stream packets can get lost or arrive before the server is ready to relay them, so the same
    // packet is repeated until b has one.
    ASSERT_TRUE(waitUntil([&] {
        a->sendStream(fromA.data(), fromA.size());
        got = b->recvStream(100);
        return got.has_value();
    }));
    EXPECT_EQ(got->back(), 'a');
    // The server writes in the mic that a really holds: the claimed 2 arrives as 0, which is mic
    // 1.
    EXPECT_EQ((*got)[proto::kStreamHeaderSize] >> 5, 0);
    EXPECT_EQ(got->size(), fromA.size());
    auto atC = c->recvStream();
    ASSERT_TRUE(atC);
    EXPECT_EQ(atC->back(), 'a');
    auto atA = a->recvStream(200);
    EXPECT_FALSE(atA) << "a holder does not hear itself";
}

TEST_F(ServerTest, VideoFragmentsAndResendRequestsTakeTheStreamPorts) {
    startServer();
    auto a = enter(1, 0);
    auto b = enter(2, 0);
    ASSERT_TRUE(a && b);
    for (RawClient* r : {a.get(), b.get()}) {
        ASSERT_TRUE(r->openStream());
        auto ka = proto::buildKeepAlive(0, 1);
        ASSERT_TRUE(r->sendStream(ka.data(), ka.size()));
    }
    a->sendMessage(proto::TokenOpEx{a->sid(), 3, a->sid(), 1});  // refused: level 0, no effect
    a->sendMessage(proto::TokenOp{a->sid(), 2});                 // a holds mic 1
    ASSERT_TRUE(b->waitFor<proto::TokenStatus>());

    // The stream header is followed by a 17-byte fragment header and 100 bytes of picture data.
    std::vector<std::uint8_t> video(proto::kStreamHeaderSize + 17 + 100, 0);
    proto::StreamHeader h;
    h.payloadType = proto::PT_VIDEO;
    h.sequence = 77;
    h.encode(video.data());
    video[proto::kStreamHeaderSize] = 3;  // the sender writes 0; the server decides
    proto::writeBe16(video.data() + proto::kStreamHeaderSize + 9,
                     static_cast<std::uint16_t>(a->sid()));  // the sender's own id
    std::optional<std::vector<std::uint8_t>> got;
    ASSERT_TRUE(waitUntil([&] {
        a->sendStream(video.data(), video.size());
        got = b->recvStream(100);
        return got.has_value();
    }));
    // The 3 written above comes out as 0, so the server overwrites this byte and does not pass on
    // the sender's value.
    EXPECT_EQ((*got)[proto::kStreamHeaderSize], 0);
    EXPECT_EQ((*got)[proto::kStreamHeaderSize + 1], 0);
    EXPECT_EQ(proto::readBe16(got->data() + 2), 77);

    // b asks for fragment 77 again: the server still holds it and answers b itself.
    auto req = proto::buildStreamControl(proto::PT_RESEND_REQUEST, 77,
                                         static_cast<std::uint32_t>(a->sid()));
    ASSERT_TRUE(b->sendStream(req.data(), req.size()));
    auto repaired = b->recvStream(2000);
    ASSERT_TRUE(repaired.has_value());
    // The repaired packet equals the one b received earlier, so the history holds the fragment as
    // relayed, with the server's changes, and not as a sent it.
    EXPECT_EQ(*repaired, *got);
    // Nothing reaches a, which shows that the server answered the request without involving the
    // sender.
    EXPECT_FALSE(a->recvStream(200).has_value());

    // Fragment 78 was never sent: the request goes to a's stream port as it came.
    req = proto::buildStreamControl(proto::PT_RESEND_REQUEST, 78,
                                    static_cast<std::uint32_t>(a->sid()));
    std::optional<std::vector<std::uint8_t>> atA;
    ASSERT_TRUE(waitUntil([&] {
        b->sendStream(req.data(), req.size());
        atA = a->recvStream(100);
        return atA.has_value();
    }));
    EXPECT_EQ(*atA, std::vector<std::uint8_t>(req.begin(), req.end()));
    // Receivers know only the low 16 bits of the sender's id (fragment header bytes 9-10).
    req = proto::buildStreamControl(proto::PT_RESEND_REQUEST, 79,
                                    static_cast<std::uint32_t>(a->sid()) & 0xFFFF);
    // The server has to find the sender from the shortened id. An id of 70000, for instance, would
    // be asked for as 70000 - 65536 = 4464.
    ASSERT_TRUE(b->sendStream(req.data(), req.size()));
    atA = a->recvStream(2000);
    ASSERT_TRUE(atA.has_value());
    EXPECT_EQ(proto::readBe16(atA->data() + 2), 79);

    // A second later the history has let 77 go: the request reaches a.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    req = proto::buildStreamControl(proto::PT_RESEND_REQUEST, 77,
                                    static_cast<std::uint32_t>(a->sid()));
    // This is the same request that was answered from the history above; the only difference is
    // the time that has passed.
    ASSERT_TRUE(b->sendStream(req.data(), req.size()));
    atA = a->recvStream(2000);
    ASSERT_TRUE(atA.has_value());
    EXPECT_EQ(proto::readBe16(atA->data() + 2), 77);
}

TEST_F(ServerTest, WithoutRepairHistoryResendRequestsGoToTheSender) {
    startServer({"video-repair = 0"});
    auto a = enter(1, 0);
    auto b = enter(2, 0);
    ASSERT_TRUE(a && b);
    for (RawClient* r : {a.get(), b.get()}) {
        ASSERT_TRUE(r->openStream());
        auto ka = proto::buildKeepAlive(0, 1);
        ASSERT_TRUE(r->sendStream(ka.data(), ka.size()));
    }
    a->sendMessage(proto::TokenOp{a->sid(), 2});
    ASSERT_TRUE(b->waitFor<proto::TokenStatus>());
    std::vector<std::uint8_t> video(proto::kStreamHeaderSize + 17 + 100, 0);
    proto::StreamHeader h;
    h.payloadType = proto::PT_VIDEO;
    h.sequence = 5;
    h.encode(video.data());
    proto::writeBe16(video.data() + proto::kStreamHeaderSize + 9,
                     static_cast<std::uint16_t>(a->sid()));  // the sender's own id
    ASSERT_TRUE(waitUntil([&] {
        a->sendStream(video.data(), video.size());
        return b->recvStream(100).has_value();
    }));
    // The request follows the fragment at once, so it reaches a because the history is switched
    // off and not because the fragment has expired.
    auto req = proto::buildStreamControl(proto::PT_RESEND_REQUEST, 5,
                                         static_cast<std::uint32_t>(a->sid()));
    ASSERT_TRUE(b->sendStream(req.data(), req.size()));
    auto atA = a->recvStream(2000);
    ASSERT_TRUE(atA.has_value());
    EXPECT_EQ(*atA, std::vector<std::uint8_t>(req.begin(), req.end()));
}

TEST_F(ServerTest, SessionThatStopsReadingIsDroppedWhileOthersAreServed) {
    // The room data limits are off: this is about the send queue alone.
    startServer(
        {"send-queue-limit = 65536", "data-messages-per-second = 0", "data-bytes-per-second = 0"});
    auto a = enter(1, 0);
    auto b = enter(2, 0);
    ASSERT_TRUE(a && b);
    backEnd.allow(3, 0);
    RawClient stuck;
    ASSERT_TRUE(stuck.connect(roomd.port(), 4096));
    ASSERT_TRUE(stuck.login(1001, 3));
    ASSERT_TRUE(a->waitFor<proto::MemberJoin>());
    // a talks, b listens; the stuck client reads nothing more.
    const std::string text = "A" + std::string(1000, 'z');
    bool dropped = false;
    // The kernel's socket buffers fill before the server's own queue grows, so far more than 65536
    // bytes may be needed. The bound of 20000 lines allows about 20 MB and still ends the test if
    // nobody is dropped.
    for (int i = 0; i < 20000 && !dropped; ++i) {
        ASSERT_TRUE(a->sendMessage(proto::Data{0, 0, 1, text}));
        // Reading b's copy in every round keeps b's queue short and shows that it is served while
        // the stuck client is not.
        auto atB = b->waitFor<proto::Data>();
        ASSERT_TRUE(atB) << i;
        // a receives its own lines back and would fall behind itself. Draining it every 50 lines
        // leaves about 50 KB unread, below the 65536 limit.
        if (i % 50 == 0) {
            // a's own copies and the departure notice arrive here as well
            while (auto m = a->next(0)) {
                if (auto* l = std::get_if<proto::MemberLeave>(&*m)) {
                    dropped = l->sessionId == stuck.sid();
                }
            }
        }
    }
    EXPECT_TRUE(dropped);
    // The log text ties the departure to the full send queue and not to some other cause.
    EXPECT_NE(roomd.log().find("waiting to be sent"), std::string::npos);
    a->sendMessage(proto::Data{0, 0, 1, "Astill"});
    EXPECT_TRUE(b->waitFor<proto::Data>([](const proto::Data& d) { return d.text == "Astill"; }));
}

TEST_F(ServerTest, VideoOnTcpCarriesHoldersVideoInControlFrames) {
    startServer({"video-on-tcp = 1"});
    backEnd.allow(1, 0);
    RawClient a;
    ASSERT_TRUE(a.connect(roomd.port()));
    // Logs in directly because the SessionInfo, which enter does not return, carries the flag
    // under test.
    auto info = a.login(1001, 1);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->videoOnTcp, 1);
    auto b = enter(2, 0);
    ASSERT_TRUE(b);
    a.sendMessage(proto::TokenOp{a.sid(), 2});
    a.sendMessage(proto::TokenOp{a.sid(), 2});  // already holding: no second entry
    ASSERT_TRUE(b->waitFor<proto::TokenStatus>());

    proto::VideoPacket vp;
    // Every byte starts as 0x11 and the header is then written over the front. The two bytes after
    // the header must therefore arrive changed to 0, while the last byte shows that the picture
    // data is untouched.
    vp.packet.assign(proto::kStreamHeaderSize + 17 + 30, 0x11);
    proto::StreamHeader h;
    h.payloadType = proto::PT_VIDEO;
    h.sequence = 5;
    h.encode(vp.packet.data());
    ASSERT_TRUE(a.sendMessage(vp));
    auto got = b->waitFor<proto::VideoPacket>();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->packet.size(), vp.packet.size());
    EXPECT_EQ(got->packet[proto::kStreamHeaderSize], 0);
    EXPECT_EQ(got->packet[proto::kStreamHeaderSize + 1], 0);
    EXPECT_EQ(got->packet.back(), 0x11);
    // b holds no mic: its video goes nowhere, the next frame a sees is b's data.
    ASSERT_TRUE(b->sendMessage(vp));
    ASSERT_TRUE(b->sendMessage(proto::Data{0, 0, 1, "Aafter video"}));
    // b's video and its line travel on one connection in that order, so a relayed video frame
    // would reach a first. The loop looks at each frame up to the line and fails on any video
    // packet.
    for (;;) {
        auto next = a.next();
        ASSERT_TRUE(next);
        EXPECT_FALSE(std::holds_alternative<proto::VideoPacket>(*next));
        if (auto* d = std::get_if<proto::Data>(&*next)) {
            EXPECT_EQ(d->text, "Aafter video");
            break;
        }
    }
}

// Uses no fixture, since without verification there is no back end to ask: the claimed 900 becomes
// the member's level.
TEST(ServerStartTest, TrustClaimedLevelIsAnExplicitSwitchWithAWarning) {
    RoomdProcess roomd;
    ASSERT_TRUE(roomd.start({}, {"--trust-claimed-level"}));
    EXPECT_NE(roomd.log().find("WARN  - --trust-claimed-level"), std::string::npos) << roomd.log();
    RawClient a;
    ASSERT_TRUE(a.connect(roomd.port()));
    ASSERT_TRUE(a.login(1001, 10001, 900));
    auto own = a.waitFor<proto::MemberJoin>();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->level, 900);

    // The same empty configuration without the switch must stop the server from starting.
    RoomdProcess noSecret;
    EXPECT_FALSE(noSecret.start({}));  // verification is the default and needs a secret
}

}  // namespace
}  // namespace parla::server::test
