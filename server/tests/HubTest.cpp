// The room logic driven directly, with a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "server/src/Hub.h"
#include "server/src/Rights.h"

namespace parla::server {
namespace {

// The tests run a Hub in one thread against a Recorder that stands in for its output and a clock
// moved by hand, so nothing touches a socket or waits. A test builds the hub with makeHub(),
// brings members in with enter(), calls the hub as the network side would, and then reads what was
// recorded for a given session. The back end is played by the test itself: a login or a held gift
// line goes no further until the test calls verified() or consumeConfirmed(). Moving the clock has
// no effect by itself; time-outs show after the next tick().
struct Sent {
    Sid to;
    Message msg;
};

// Stores what the hub emits in the order of the calls and answers nothing by itself. It belongs to
// the fixture, not to a hub, so its records carry over when a test builds a second hub.
class Recorder : public HubOutput {
  public:
    // A message to several sessions becomes one entry for each of them. sent.size() therefore
    // counts deliveries, not calls: one line to a room of four adds 4.
    void send(std::span<const Sid> to, const Message& msg) override {
        for (Sid s : to) {
            sent.push_back({s, msg});
        }
    }
    void close(Sid sid) override { closed.push_back(sid); }
    // The port follows from the session id, so a test can work out what SESSION_INFO must name:
    // session 100 gets 40100.
    int openStream(Sid sid) override { return 40000 + sid; }
    // The question is noted and left open. The session stays unadmitted until the test passes a
    // VerifyResult to Hub::verified().
    void verify(Sid sid, std::int32_t gid, std::int32_t roomId, const std::string& addr,
                const std::string& ticket) override {
        verifies.push_back({sid, gid, roomId, addr, ticket});
    }
    // Like verify(), this leaves the question open; the test answers through
    // Hub::consumeConfirmed() with the id found in the query.
    void confirmConsume(Sid sid, const ConsumeQuery& query) override {
        confirms.push_back({sid, query});
    }
    struct Confirm {
        Sid sid;
        ConsumeQuery query;
    };
    std::vector<Confirm> confirms;

    // Returns copies of the messages of type T that went to sid, oldest first, so the result stays
    // valid after clear(). Order between different types is lost here; tests that need it walk
    // sent themselves.
    template <class T>
    std::vector<T> to(Sid sid) const {
        std::vector<T> out;
        for (const auto& s : sent) {
            if (const T* m = std::get_if<T>(&s.msg); m != nullptr && s.to == sid) {
                out.push_back(*m);
            }
        }
        return out;
    }
    // verifies and confirms are kept, so a test that counts those across several cases has to
    // empty them itself.
    void clear() {
        sent.clear();
        closed.clear();
    }

    struct Verify {
        Sid sid;
        std::int32_t gid, roomId;
        std::string addr;
        std::string ticket;
    };
    std::vector<Sent> sent;
    std::vector<Sid> closed;
    std::vector<Verify> verifies;
};

// Makes a tail that differs for each n, so a tail that was altered or mixed up with another
// member's fails the comparison. For n = 100 the block begins 100, 107 and wraps at 256.
proto::MemberTail tailFor(int n) {
    proto::MemberTail t;
    t.user = {n, -n, 7, 1 << 30};
    for (std::size_t i = 0; i < t.block.size(); ++i) {
        t.block[i] = static_cast<std::uint8_t>((i * 7 + n) & 0xFF);
    }
    return t;
}

// The ticket is made from the gid and so is not empty, which matters because a hub without
// allowTicketless refuses a login with an empty ticket before asking the back end.
proto::Login loginOf(std::int32_t protocol, std::int32_t roomId, std::string roomPara,
                     std::int32_t gid, std::int32_t level, proto::MemberTail tail) {
    proto::Login l;
    l.protocolVersion = protocol;
    l.roomId = roomId;
    l.roomPara = std::move(roomPara);
    l.gid = gid;
    l.level = level;
    l.ticket = "ticket-" + std::to_string(gid);
    l.tail = tail;
    return l;
}

class HubTest : public ::testing::Test {
  protected:
    HubTest() { log.setLevel(platform::Log::kNone); }

    // Also used to start afresh within a test: the old hub goes with its rooms and members, while
    // the clock, the recorder and nextSid carry on. Must come before enter(), since hub is null
    // until then.
    void makeHub(HubConfig cfg = {}) {
        config = cfg;
        hub = std::make_unique<Hub>(config, clock, out, log);
    }

    // Connects and logs in a session that the back end verifies at the given level.
    Sid enter(int level, std::int32_t gid, std::string roomPara = "300;300;300",
              std::int32_t roomId = 1001) {
        // Ids count up from 100 and are not reused within a test, so a late answer or record
        // cannot be taken for another session's. The id is returned even when the hub refused the
        // login; tests of limits rely on that.
        Sid sid = nextSid++;
        hub->connected(sid, "127.0.0.1");
        // The login claims level 0, so a higher level seen later can only have come from the
        // verified() call that follows.
        hub->login(sid, loginOf(257, roomId, "1;1;1", gid, 0, tailFor(sid)));
        // The back end names the room's mics; what the client sends is not used.
        hub->verified(sid, VerifyResult{VerifyResult::kOk, level, 0, "", parseRoomPara(roomPara)});
        return sid;
    }

    // Gives the session holding the mic, or 0 when it is free. Mics are numbered from 1, and the
    // room must exist because the pointer is not checked.
    int holder(int tokenId, std::int32_t roomId = 1001) {
        return hub->room(roomId)->mic(tokenId).holder;
    }
    // Copies the queue into a vector, head first, so it can be compared with a list of ids.
    std::vector<Sid> queue(std::int32_t roomId = 1001) {
        const auto& q = hub->room(roomId)->queue();
        return {q.begin(), q.end()};
    }

    platform::ManualClock clock{1000};
    platform::Log log;
    Recorder out;
    HubConfig config;
    std::unique_ptr<Hub> hub;
    Sid nextSid = 100;
};

TEST(Rights, TableOfCases) {
    struct Case {
        int actor, target, newLevel;
        bool mics, moderate, setLevel;
    };
    // The cases sit on both sides of each threshold. Mics need more than 100; moderating needs 500
    // and a target strictly below the actor; setting a level needs 900 as well, and a 900 may hand
    // out neither 900 nor 0.
    const Case cases[] = {
        {0, 0, 500, false, false, false},   {100, 0, 500, false, false, false},
        {101, 0, 500, true, false, false},  {499, 0, 500, true, false, false},
        {500, 499, 500, true, true, false}, {500, 500, 100, true, false, false},
        {899, 100, 500, true, true, false}, {900, 100, 500, true, true, true},
        {900, 500, 100, true, true, true},  {900, 100, 900, true, true, false},
        {900, 100, 0, true, true, false},   {900, 900, 100, true, false, false},
        {1000, 900, 500, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.actor << " on " << c.target << " -> " << c.newLevel);
        EXPECT_EQ(mayAdministerMics(c.actor), c.mics);
        EXPECT_EQ(mayModerate(c.actor, c.target), c.moderate);
        EXPECT_EQ(maySetLevel(c.actor, c.target, c.newLevel), c.setLevel);
    }
}

TEST(RoomPara, Parsing) {
    EXPECT_EQ(parseRoomPara("300;300;300"), (std::array<int, 3>{300, 300, 300}));
    EXPECT_EQ(parseRoomPara("43200;-1;-1"), (std::array<int, 3>{43200, -1, -1}));
    // Spaces before a number are skipped and a missing value becomes -1. Text without a single
    // number gives nullopt, which callers can tell apart from three times -1.
    EXPECT_EQ(parseRoomPara(" 60; 5"), (std::array<int, 3>{60, 5, -1}));
    EXPECT_EQ(parseRoomPara(""), std::nullopt);
    EXPECT_EQ(parseRoomPara("abc;;"), std::nullopt);
}

TEST_F(HubTest, LoginAsksBackEndWithClientAddressAndAdmitsWithItsLevel) {
    makeHub();
    Sid a = nextSid++;
    hub->connected(a, "127.0.0.5");
    // Claims level 900 while the back end will answer 100, so the two sources can be told apart in
    // the join message.
    hub->login(a, loginOf(257, 1001, "300;300;300", 10001, 900, tailFor(1)));
    ASSERT_EQ(out.verifies.size(), 1u);
    EXPECT_EQ(out.verifies[0].gid, 10001);
    EXPECT_EQ(out.verifies[0].roomId, 1001);
    EXPECT_EQ(out.verifies[0].addr, "127.0.0.5");
    // Nothing may reach the client before the back end has answered, not even a part of the room's
    // state.
    EXPECT_TRUE(out.sent.empty());
    hub->verified(a, VerifyResult{VerifyResult::kOk, 100, 0, "", std::nullopt});

    auto info = out.to<proto::SessionInfo>(a);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].sessionId, a);
    EXPECT_EQ(info[0].groupId, 1001);
    EXPECT_EQ(info[0].streamPort, 40000 + a);
    EXPECT_EQ(info[0].videoOnTcp, 0);
    auto joins = out.to<proto::MemberJoin>(a);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].level, 100);  // the back end's level, not the claimed 900
    EXPECT_EQ(joins[0].gid, 10001);
    EXPECT_EQ(joins[0].tail, tailFor(1));
    // One configuration for each mic is sent even though this verdict named no mic durations.
    EXPECT_EQ(out.to<proto::TokenConfig>(a).size(), 3u);
}

TEST_F(HubTest, Refusals) {
    struct Case {
        const char* name;
        int protocol;
        VerifyResult::Outcome outcome;
        int reason;
    };
    const Case cases[] = {
        {"protocol", 256, VerifyResult::kOk, kRefuseProtocol},
        {"not verified", 257, VerifyResult::kDenied, kRefuseNotVerified},
        {"back end failed", 257, VerifyResult::kFailed, kRefuseVerifyFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeHub();
        // The recorder outlives each hub, so without this the second case would still see the
        // first one's refusal and close.
        out.clear();
        Sid s = nextSid++;
        hub->connected(s, "127.0.0.1");
        hub->login(s, loginOf(c.protocol, 1001, "", 10001, 0, tailFor(0)));
        // In the protocol case login() has already refused and dropped the session, so this answer
        // comes for one that is gone. The single acknowledgement expected below shows that it is
        // ignored. The level of 500 shows that a bad outcome wins over any level.
        hub->verified(s, VerifyResult{c.outcome, 500, 0, "x", std::nullopt});
        auto acks = out.to<proto::LoginAck>(s);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].loginAck, 0);
        EXPECT_EQ(acks[0].reason, c.reason);
        EXPECT_EQ(out.closed, std::vector<Sid>{s});
        EXPECT_TRUE(out.to<proto::SessionInfo>(s).empty());
        EXPECT_EQ(hub->sessionCount(), 0u);
    }
}

TEST_F(HubTest, ServerAndRoomLimits) {
    HubConfig cfg;
    cfg.maxSessions = 3;
    cfg.maxRoomMembers = 2;
    makeHub(cfg);
    Sid a = enter(0, 1);
    Sid b = enter(0, 2);
    Sid c = enter(0, 3);  // room 1001 holds two
    EXPECT_EQ(out.to<proto::LoginAck>(c).at(0).reason, kRefuseRoomFull);
    // This succeeds only if the refused c no longer counts: with a and b it would already fill the
    // three places on the server.
    Sid d = enter(0, 4, "1;1;1", 1002);
    EXPECT_FALSE(out.to<proto::SessionInfo>(d).empty());
    // Room 1002 has one member and a limit of two, so the refusal can only come from the server's
    // own limit.
    Sid e = enter(0, 5, "1;1;1", 1002);  // three sessions on the server
    EXPECT_EQ(out.to<proto::LoginAck>(e).at(0).reason, kRefuseServerFull);
    EXPECT_TRUE(hub->isMember(a) && hub->isMember(b) && hub->isMember(d));
}

TEST_F(HubTest, DuplicateGidReplacesOlderOrRefusesNewer) {
    makeHub();
    Sid other = enter(0, 7);
    Sid old = enter(0, 10001);
    Sid fresh = enter(0, 10001);
    EXPECT_EQ(out.to<proto::LoginAck>(old).at(0).reason, kRefuseReplaced);
    EXPECT_NE(std::find(out.closed.begin(), out.closed.end(), old), out.closed.end());
    EXPECT_TRUE(hub->isMember(fresh));
    EXPECT_FALSE(hub->isMember(old));
    // The bystander hears of exactly one departure, the older session's, although both logins
    // carry the same gid.
    auto leaves = out.to<proto::MemberLeave>(other);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].sessionId, old);

    // With replaceDuplicate off the roles turn round: the member already inside stays undisturbed
    // and the second login is the one refused.
    HubConfig cfg;
    cfg.replaceDuplicate = false;
    makeHub(cfg);
    out.clear();
    Sid first = enter(0, 10001);
    Sid second = enter(0, 10001);
    EXPECT_EQ(out.to<proto::LoginAck>(second).at(0).reason, kRefuseAlreadyIn);
    EXPECT_TRUE(hub->isMember(first));
    EXPECT_TRUE(out.to<proto::LoginAck>(first).empty());
}

TEST_F(HubTest, TrustedClaimedLevelSkipsBackEnd) {
    HubConfig cfg;
    cfg.trustClaimedLevel = true;
    makeHub(cfg);
    Sid a = nextSid++;
    hub->connected(a, "127.0.0.1");
    // No verified() call follows, so the session has to be admitted within login() itself, with
    // the level it claims.
    hub->login(a, loginOf(257, 1001, "", 10001, 900, tailFor(0)));
    EXPECT_TRUE(out.verifies.empty());
    EXPECT_EQ(hub->member(a)->level, 900);
}

TEST_F(HubTest, NewcomerLearnsRoomInOrderWithOwnEntryLast) {
    makeHub();
    Sid a = enter(900, 1);
    hub->videoInfo(a, proto::VideoInfo{0, 1, 256000, (320 << 16) | 240, 25, 0, ""});
    // Throughout these tests op 2 asks for a mic by joining the queue, op 3 leaves the queue and
    // op 1 gives up or takes away a mic. A free mic goes to the head of the queue within the same
    // call.
    hub->tokenOp(a, a, 2);  // takes mic 1
    Sid b = enter(100, 2);
    hub->tokenOp(b, b, 2);  // mic 2
    Sid c = enter(100, 3);
    hub->tokenOp(c, c, 2);  // mic 3
    Sid d = enter(100, 4);
    hub->tokenOp(d, d, 2);  // queued
    out.clear();
    Sid e = enter(100, 5);

    std::vector<std::uint32_t> types;
    std::vector<std::int32_t> joinSids;
    // Reads the raw record because the order between message types is what is being checked here.
    for (const auto& s : out.sent) {
        if (s.to == e) {
            types.push_back(proto::messageType(s.msg));
            if (const auto* j = std::get_if<proto::MemberJoin>(&s.msg)) {
                joinSids.push_back(j->sessionId);
            }
        }
    }
    EXPECT_EQ(types.front(), proto::MSG_SESSION_INFO);
    EXPECT_EQ(joinSids, (std::vector<std::int32_t>{a, b, c, d, e}));
    // Mics and queue only after every member is known.
    auto lastJoin = std::find(types.rbegin(), types.rend(), proto::MSG_MEMBER_JOIN);
    // lastJoin is a reverse iterator, and its base() points one past the last join. That is why 1
    // is added on the other side: with the last join at index 9 and the first status at 13 the
    // test compares 10 with 14.
    auto firstStatus = std::find(types.begin(), types.end(), proto::MSG_TOKEN_STATUS);
    EXPECT_LT(std::distance(types.begin(), lastJoin.base()),
              std::distance(types.begin(), firstStatus) + 1);
    EXPECT_EQ(out.to<proto::TokenStatus>(e).size(), 3u);
    // The waiting line is told to a newcomer as queue operations. Only d appears, since a, b and c
    // left the queue when they got their mics.
    auto q = out.to<proto::TokenOp>(e);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].sessionId, d);
    ASSERT_EQ(out.to<proto::VideoInfo>(e).size(), 1u);
    EXPECT_EQ(out.to<proto::VideoInfo>(e)[0].sessionId, a);
    // The others hear of the newcomer once, with its tail unchanged.
    auto joinsAtA = out.to<proto::MemberJoin>(a);
    ASSERT_EQ(joinsAtA.size(), 1u);
    EXPECT_EQ(joinsAtA[0].sessionId, e);
    EXPECT_EQ(joinsAtA[0].tail, tailFor(e));
}

TEST_F(HubTest, QueueHandsFreeMicsToHeadAndTimesThemOut) {
    makeHub();
    // The first member's verdict sets up the room: mic 1 with turns of 10 seconds, the other two
    // at -1. The later members name 300 for all three without changing that, or b and c would get
    // mics 2 and 3 instead of waiting.
    Sid a = enter(100, 1, "10;-1;-1");
    Sid b = enter(100, 2);
    Sid c = enter(100, 3);
    hub->tokenOp(a, a, 2);
    EXPECT_EQ(holder(1), a);
    auto st = out.to<proto::TokenStatus>(b);
    // One message in all: entering the room had sent b nothing about mics that were free.
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].tokenId, 1);
    EXPECT_EQ(st[0].tokenStatus, 1);
    // 0 says that the queue gave out the mic; an administrator's action carries his session id
    // here.
    EXPECT_EQ(st[0].commandSessionId, 0);
    // Only the holder is told to start sending (1), and later to stop (0). The others learn of the
    // change from the status message.
    ASSERT_EQ(out.to<proto::VideoSend>(a).size(), 1u);
    EXPECT_EQ(out.to<proto::VideoSend>(a)[0].sendOp, 1);
    EXPECT_TRUE(out.to<proto::VideoSend>(b).empty());

    hub->tokenOp(b, b, 2);
    hub->tokenOp(c, c, 2);
    EXPECT_EQ(queue(), (std::vector<Sid>{b, c}));
    hub->tokenOp(c, c, 3);
    EXPECT_EQ(queue(), (std::vector<Sid>{b}));
    auto ops = out.to<proto::TokenOp>(a);
    // The join of a is announced too, although it received the mic at once and never had to wait.
    ASSERT_EQ(ops.size(), 4u);  // a, b, c joined; c left
    EXPECT_EQ(ops[3].sessionId, c);
    EXPECT_EQ(ops[3].tokenOp, 3);

    out.clear();
    // The turn is 10 s, so a still holds the mic at 9999 ms and loses it on the tick at exactly
    // 10000 ms.
    clock.advance(9999);
    hub->tick();
    EXPECT_EQ(holder(1), a);
    clock.advance(1);
    hub->tick();
    EXPECT_EQ(holder(1), b);
    auto seen = out.to<proto::TokenStatus>(c);
    // The release of a is announced before the grant to b, so a client does not see two holders of
    // one mic at any point.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].sessionId, a);
    EXPECT_EQ(seen[0].tokenStatus, 0);
    EXPECT_EQ(seen[1].sessionId, b);
    EXPECT_EQ(seen[1].tokenStatus, 1);
    EXPECT_EQ(out.to<proto::VideoSend>(a).at(0).sendOp, 0);
    EXPECT_TRUE(queue().empty());

    // Giving up and leaving release a mic too.
    hub->tokenOp(c, c, 2);
    // Target 0 stands for the sender himself. The mic goes straight to c, who had just queued,
    // with no tick in between.
    hub->tokenOp(b, 0, 1);
    EXPECT_EQ(holder(1), c);
    hub->leave(c);
    EXPECT_EQ(holder(1), 0);
}

TEST_F(HubTest, MicAdministrationNeedsLevelAbove100AndNamesTheAdministrator) {
    makeHub();
    Sid admin = enter(101, 1);
    Sid plain = enter(100, 2);
    Sid m = enter(0, 3);

    // p0 and p1 depend on op: 0 assigns member p0 to mic p1, 1 sets mic p0 to mode p1, and 2 sets
    // the duration of mic p0 to p1 seconds.
    struct Step {
        const char* name;
        Sid actor;
        int op;
        std::int64_t p0, p1;
    };
    // Refused steps change nothing.
    const Step refused[] = {
        {"assign", plain, 0, m, 2}, {"mode", plain, 1, 2, 0}, {"duration", plain, 2, 2, 5}};
    for (const Step& s : refused) {
        SCOPED_TRACE(s.name);
        out.clear();
        hub->tokenOpEx(s.actor, s.op, s.p0, s.p1);
        // A refusal is silent: not even the one who tried gets a message.
        EXPECT_TRUE(out.sent.empty());
    }
    hub->tokenOp(plain, m, 1);  // take away: nothing held yet, and no right anyway

    hub->tokenOpEx(admin, 0, m, 2);
    EXPECT_EQ(holder(2), m);
    auto st = out.to<proto::TokenStatus>(plain);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].commandSessionId, admin);

    out.clear();
    hub->tokenOp(plain, m, 1);
    EXPECT_EQ(holder(2), m);
    hub->tokenOp(admin, m, 1);
    EXPECT_EQ(holder(2), 0);
    EXPECT_EQ(out.to<proto::TokenStatus>(plain).at(0).commandSessionId, admin);

    // Switching a held mic off takes it away; off mics cannot be handed out.
    hub->tokenOpEx(admin, 0, m, 3);
    out.clear();
    hub->tokenOpEx(admin, 1, 3, kMicOff);
    EXPECT_EQ(holder(3), 0);
    auto cfg = out.to<proto::TokenConfig>(m);
    ASSERT_EQ(cfg.size(), 1u);
    EXPECT_EQ(cfg[0].tokenId, 3);
    EXPECT_EQ(cfg[0].tokenEnable, 0);
    hub->tokenOpEx(admin, 0, m, 3);
    EXPECT_EQ(holder(3), 0);

    // Locked mics are not filled from the queue; switching to free fills them.
    hub->tokenOpEx(admin, 1, 1, kMicLocked);
    hub->tokenOpEx(admin, 1, 2, kMicLocked);
    // Mics 1 and 2 are locked and mic 3 is still off from the step before, so there is nothing to
    // hand out and the request stays in the queue.
    hub->tokenOp(plain, plain, 2);
    EXPECT_EQ(queue(), std::vector<Sid>{plain});
    hub->tokenOpEx(admin, 1, 2, kMicFree);
    EXPECT_EQ(holder(2), plain);

    // Duration: range checked, announced, and applied to the current holder.
    out.clear();
    // 0 and 10000 both fall outside the accepted range, and neither is announced or clamped.
    hub->tokenOpEx(admin, 2, 2, 0);
    hub->tokenOpEx(admin, 2, 2, 10000);
    EXPECT_TRUE(out.sent.empty());
    hub->tokenOpEx(admin, 2, 2, 5);
    EXPECT_EQ(out.to<proto::TokenConfig>(m).at(0).tokenDuration, 5);
    // The clock has not moved since the mic was taken with 300 s, so it is the new limit of 5 s,
    // applied to the turn already running, that ends it here.
    clock.advance(5000);
    hub->tick();
    EXPECT_EQ(holder(2), 0);
}

TEST_F(HubTest, AssigningMovesHolderAndRefillsFreedMic) {
    makeHub();
    Sid admin = enter(500, 1);
    Sid x = enter(100, 2);
    Sid y = enter(100, 3);
    hub->tokenOp(x, x, 2);  // mic 1
    EXPECT_EQ(holder(1), x);
    hub->tokenOpEx(admin, 0, y, 1);  // y displaces x on mic 1
    EXPECT_EQ(holder(1), y);
    // The displaced member is not put back in the queue, or it would have received mic 2 at once.
    EXPECT_EQ(holder(2), 0);
    hub->tokenOpEx(admin, 0, y, 2);  // y moves to mic 2, mic 1 is free again
    EXPECT_EQ(holder(2), y);
    EXPECT_EQ(holder(1), 0);
    hub->tokenOp(x, x, 2);
    // Mics 1 and 3 are both free at this point, and the lower number is filled first.
    EXPECT_EQ(holder(1), x);
}

TEST_F(HubTest, QueueMoveRights) {
    makeHub();
    Sid owner = enter(900, 1);
    Sid admin = enter(500, 2);
    Sid peer = enter(500, 3);
    Sid a = enter(100, 4);
    Sid b = enter(100, 5);
    // With every mic locked the queue cannot drain, so the order of the members stays visible.
    for (int t = 1; t <= 3; ++t) {
        hub->tokenOpEx(owner, 1, t, kMicLocked);
    }
    hub->tokenOp(a, a, 2);
    hub->tokenOp(b, b, 2);
    hub->tokenOp(peer, peer, 2);
    EXPECT_EQ(queue(), (std::vector<Sid>{a, b, peer}));

    struct Case {
        const char* name;
        Sid actor, target;
        int pos;
        std::vector<Sid> expect;
    };
    // Each case starts from the queue the one before left, so their order matters. Positions count
    // from 1: moving b to 9 in {b, a, peer} puts it at the end, giving {a, peer, b}. Inserting the
    // unqueued admin at 2 in {peer, a, b} gives {peer, admin, a, b}.
    const Case cases[] = {
        {"plain member may not", a, b, 1, {a, b, peer}},
        {"not on an equal level", admin, peer, 1, {a, b, peer}},
        {"moves a lower member", admin, b, 1, {b, a, peer}},
        {"position is clamped", admin, b, 9, {a, peer, b}},
        {"owner on 500", owner, peer, 1, {peer, a, b}},
        {"inserts a member not queued", owner, admin, 2, {peer, admin, a, b}},
        {"position 0 refused", owner, a, 0, {peer, admin, a, b}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        hub->tokenOpEx(c.actor, 3, c.target, c.pos);
        EXPECT_EQ(queue(), c.expect);
        auto ex = out.to<proto::TokenOpEx>(owner);
        if (queue() != c.expect || ex.empty()) {
            continue;
        }
        // The announcement names the one who moved as its session and the one moved in p0.
        EXPECT_EQ(ex[0].sessionId, c.actor);
        EXPECT_EQ(ex[0].tokenOp, 3);
        EXPECT_EQ(ex[0].p0, c.target);
    }
}

TEST_F(HubTest, KickMuteAndLevelRights) {
    HubConfig cfg;
    // An idle limit of an hour lets the clock run through the whole chat mute without these silent
    // sessions being dropped.
    cfg.idleTimeoutMs = 3600 * 1000;
    makeHub(cfg);
    Sid owner = enter(900, 1);
    Sid admin = enter(500, 2);
    Sid peer = enter(500, 3);
    Sid user = enter(100, 4);

    // Three kicks that must fail: upwards, at an equal level, and on oneself.
    hub->kick(user, admin);
    hub->kick(admin, peer);
    hub->kick(admin, admin);
    EXPECT_TRUE(out.to<proto::Kick>(peer).empty());
    EXPECT_TRUE(hub->isMember(peer));

    hub->chatEnable(admin, user, 0);
    auto ce = out.to<proto::ChatEnable>(owner);
    ASSERT_EQ(ce.size(), 1u);
    EXPECT_EQ(ce[0].sessionId, user);
    EXPECT_EQ(ce[0].chatEnable, 0);
    // Muted: chat, flowers and anything unknown stop; gifts and horns still pass.
    out.clear();
    for (const char* text : {"Ahello", "F{}", "Zx", "", "Bgift", "Cbig", "D", "E"}) {
        // confirmConsumes keeps its default here, and the gift lines pass at once without waiting
        // for an answer.
        hub->data(user, 0, 0, text);
    }
    std::vector<std::string> passed;
    for (const auto& d : out.to<proto::Data>(owner)) {
        passed.push_back(d.text);
    }
    EXPECT_EQ(passed, (std::vector<std::string>{"Bgift", "Cbig", "D", "E"}));
    // The mute holds until one millisecond before chatMuteMs. The tick at the full time lifts it
    // and tells the room, with no administrator involved.
    clock.advance(config.chatMuteMs - 1);
    hub->tick();
    EXPECT_TRUE(out.to<proto::ChatEnable>(user).empty());
    clock.advance(1);
    hub->tick();
    ASSERT_EQ(out.to<proto::ChatEnable>(user).size(), 1u);
    EXPECT_EQ(out.to<proto::ChatEnable>(user)[0].chatEnable, 1);
    // The one message counted for the owner below is that automatic unmute; the refused attempt
    // adds none.
    hub->chatEnable(peer, admin, 0);
    EXPECT_EQ(out.to<proto::ChatEnable>(owner).size(), 1u);  // refused: equal level

    struct LevelCase {
        Sid actor, target;
        int level;
        int expect;
    };
    // Run in order on the same member. The last case brings him back to 100, which the kick below
    // needs: an administrator at 500 could not remove a member at 500.
    const LevelCase levels[] = {
        {admin, user, 500, 100}, {owner, user, 900, 100}, {owner, user, 0, 100},
        {owner, user, 500, 500}, {owner, user, 100, 100},
    };
    for (const auto& c : levels) {
        hub->setLevel(c.actor, c.target, c.level);
        EXPECT_EQ(hub->member(c.target)->level, c.expect);
    }

    out.clear();
    hub->kick(admin, user);
    ASSERT_EQ(out.to<proto::Kick>(user).size(), 1u);
    EXPECT_EQ(out.to<proto::Kick>(user)[0].sessionId, user);
    EXPECT_FALSE(hub->isMember(user));
    EXPECT_EQ(out.closed, std::vector<Sid>{user});
    EXPECT_EQ(out.to<proto::MemberLeave>(owner).at(0).sessionId, user);
}

TEST_F(HubTest, RoomDataRouting) {
    makeHub();
    Sid a = enter(0, 1);
    Sid b = enter(0, 2);
    Sid c = enter(0, 3);
    Sid elsewhere = enter(0, 4, "", 1002);

    // Flag 0 is the whole room's whatever the addressee; only a whisper (flag set, addressee
    // above 0) stays between the two.
    struct Case {
        Sid to;
        std::uint8_t flag;
        std::set<Sid> receivers;
    };
    // An addressee above 0 who is not in the sender's room stops the line altogether, even with
    // flag 0. Negative addressees count as everybody. The value 0x41 is treated as a whisper just
    // as 1 is and is passed on unchanged.
    const Case cases[] = {{0, 1, {a, b, c}},  {-1, 1, {a, b, c}}, {b, 1, {a, b}},
                          {a, 1, {a}},        {elsewhere, 1, {}}, {12345, 1, {}},
                          {b, 0, {a, b, c}},  {a, 0, {a, b, c}},  {0, 0, {a, b, c}},
                          {-7, 1, {a, b, c}}, {elsewhere, 0, {}}, {b, 0x41, {a, b}}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(testing::Message() << "to " << cs.to << " flag " << int(cs.flag));
        out.clear();
        hub->data(a, cs.to, cs.flag, "Ahi");
        std::set<Sid> got;
        for (const auto& s : out.sent) {
            const auto* d = std::get_if<proto::Data>(&s.msg);
            ASSERT_NE(d, nullptr);
            // Fails when somebody receives the same line twice, as could happen with a whisper to
            // oneself, where sender and addressee are the same.
            EXPECT_TRUE(got.insert(s.to).second);
            EXPECT_EQ(d->from, a);
            EXPECT_EQ(d->to, cs.to);
            EXPECT_EQ(d->kind, cs.flag);
            EXPECT_EQ(d->text, "Ahi");
        }
        EXPECT_EQ(got, cs.receivers);
    }
}

TEST_F(HubTest, AdministratorsNoticesPassOnlyFromWhoMayActOnTheMember) {
    makeHub();
    Sid owner = enter(900, 1);
    Sid admin = enter(500, 2);
    Sid user = enter(0, 3);
    Sid other = enter(0, 4);
    struct Case {
        const char* name;
        Sid from, to;
        bool relayed;
    };
    // A line starting with Y needs a present addressee whom the sender outranks with moderating
    // rights. It then goes to all four in the room, sender and addressee included.
    const Case cases[] = {
        {"admin about a user", admin, user, true},
        {"owner about an admin", owner, admin, true},
        {"user about a user", user, other, false},
        {"user about the owner", user, owner, false},
        {"admin about the owner", admin, owner, false},
        {"admin about himself", admin, admin, false},
        {"admin to everybody", admin, 0, false},
        {"admin about nobody known", admin, 9999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        hub->data(c.from, c.to, 0, "Y禁止发言5分钟！");
        EXPECT_EQ(out.sent.size(), c.relayed ? 4u : 0u);  // the whole room, or nobody
    }
    // A muted administrator may still send his notices.
    hub->chatEnable(owner, admin, 0);
    out.clear();
    hub->data(admin, user, 0, "Y踢出房间了！");
    EXPECT_EQ(out.to<proto::Data>(other).size(), 1u);
}

TEST_F(HubTest, LoginsNeedATicketAndComeInTime) {
    struct Case {
        const char* name;
        bool allowTicketless;
        std::string ticket;
        bool asked;  // the back end is asked
    };
    const Case cases[] = {
        {"ticket", false, "t-1", true},
        {"no ticket", false, "", false},
        {"no ticket, allowed", true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubConfig cfg;
        cfg.allowTicketless = c.allowTicketless;
        makeHub(cfg);
        out.clear();
        // clear() leaves the verification requests in place, so they are emptied here to keep the
        // count for each case at 0 or 1.
        out.verifies.clear();
        Sid s = nextSid++;
        hub->connected(s, "127.0.0.1");
        auto login = loginOf(257, 1001, "", 10001, 0, tailFor(0));
        login.ticket = c.ticket;
        hub->login(s, login);
        ASSERT_EQ(out.verifies.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            // An allowed login without a ticket still goes to the back end, which is handed the
            // empty ticket.
            EXPECT_EQ(out.verifies[0].ticket, c.ticket);
        } else {
            EXPECT_EQ(out.to<proto::LoginAck>(s).at(0).reason, kRefuseNotVerified);
        }
    }
    // A connection that never logs in is closed after the login time-out; the oldest silent
    // one makes room when the pending connections are full.
    HubConfig cfg;
    cfg.loginTimeoutMs = 5000;
    makeHub(cfg);
    out.clear();
    Sid idle = nextSid++;
    hub->connected(idle, "127.0.0.9");
    clock.advance(1000);
    Sid later = nextSid++;
    hub->connected(later, "127.0.0.9");
    EXPECT_EQ(hub->pendingFrom("127.0.0.9"), 2u);
    EXPECT_TRUE(hub->dropOldestSilent());
    EXPECT_EQ(out.closed, std::vector<Sid>{idle});
    // later connected 1000 ms after idle, so it is now exactly 5000 ms old and still allowed. It
    // is closed one millisecond on: unlike a mic turn, this limit has to be exceeded.
    clock.advance(5000);
    hub->tick();
    EXPECT_EQ(out.closed, std::vector<Sid>{idle});
    clock.advance(1);
    hub->tick();
    EXPECT_EQ(out.closed, (std::vector<Sid>{idle, later}));
    EXPECT_EQ(hub->pendingCount(), 0u);
}

TEST_F(HubTest, FloodingMembersAreLimitedThenDisconnected) {
    HubConfig cfg;
    // Ten messages and 8192 bytes a second, with two seconds' allowance that may be used in one
    // go.
    cfg.dataLimit = TrafficLimit{10, 8192, 2};
    cfg.floodDropLimit = 100;
    makeHub(cfg);
    Sid flooder = enter(0, 1);
    Sid listener = enter(0, 2);
    out.clear();
    for (int i = 0; i < 50; ++i) {
        hub->data(flooder, 0, 0, "Aflood");
    }
    EXPECT_EQ(out.to<proto::Data>(listener).size(), 20u);  // two seconds' worth at once
    clock.advance(1000);
    for (int i = 0; i < 50; ++i) {
        hub->data(flooder, 0, 0, "Aflood");
    }
    EXPECT_EQ(out.to<proto::Data>(listener).size(), 30u);  // ten more a second
    // 30 lines were dropped in the first burst and 40 in the second, which makes 70 and stays
    // below the limit of 100. The next 40 come with the allowance used up and carry the count past
    // it.
    EXPECT_TRUE(hub->isMember(flooder));
    for (int i = 0; i < 40; ++i) {
        hub->data(flooder, 0, 0, "Aflood");
    }
    EXPECT_FALSE(hub->isMember(flooder)) << "100 dropped within a minute";
    EXPECT_TRUE(hub->isMember(listener));
    // A limit that holds bytes too: 1099-byte messages pass at 8 KiB a second.
    Sid big = enter(0, 3);
    out.clear();
    for (int i = 0; i < 30; ++i) {
        hub->data(big, 0, 0, "A" + std::string(1090, 'b'));
    }
    // A text of 1091 bytes is counted as 1099. Fourteen make 15386 and a fifteenth would make
    // 16485, over the 16384 allowed at once, while the allowance of 20 messages is not reached.
    // The clock has not moved since the flood, so the new sender has an allowance of its own.
    EXPECT_EQ(out.to<proto::Data>(listener).size(), 14u);  // 16384 / 1099
}

TEST_F(HubTest, SilentSessionsDroppedAndHeartbeatsSent) {
    HubConfig cfg;
    cfg.idleTimeoutMs = 60000;
    cfg.heartbeatMs = 20000;
    makeHub(cfg);
    Sid a = enter(0, 1);
    Sid b = enter(0, 2);
    Sid pending = nextSid++;
    hub->connected(pending, "127.0.0.1");
    // Six steps of 10 s: heartbeats fall due at 20, 40 and 60 s, hence three. At the end b has
    // been silent for exactly 60000 ms, which is still allowed; one millisecond more drops it,
    // while a was active just before.
    for (int i = 0; i < 6; ++i) {
        clock.advance(10000);
        hub->activity(a);
        hub->tick();
    }
    EXPECT_EQ(out.to<proto::Heartbeat>(a).size(), 3u);
    EXPECT_TRUE(hub->isMember(b));
    clock.advance(1);
    hub->tick();
    EXPECT_TRUE(hub->isMember(a));
    EXPECT_FALSE(hub->isMember(b));
    EXPECT_EQ(hub->sessionCount(), 1u);  // the silent connection without login went too
    EXPECT_EQ(out.to<proto::MemberLeave>(a).at(0).sessionId, b);
}

TEST_F(HubTest, StreamReceiversAreOtherMembersOfHolder) {
    makeHub();
    Sid a = enter(0, 1);
    Sid b = enter(0, 2);
    Sid c = enter(0, 3);
    // Without a mic a session has no receivers, so its stream goes nowhere. Once it holds one, the
    // rest of the room receives it but not the sender.
    EXPECT_TRUE(hub->streamReceivers(a).empty());
    hub->tokenOp(a, a, 2);
    EXPECT_EQ(hub->streamReceivers(a), (std::vector<Sid>{b, c}));
    EXPECT_TRUE(hub->streamReceivers(b).empty());
}

TEST_F(HubTest, VideoInfoRelayedWithOwnSessionId) {
    makeHub();
    Sid a = enter(0, 1);
    Sid b = enter(0, 2);
    // The sender holds no mic, so this announcement does not depend on having one.
    hub->videoInfo(a, proto::VideoInfo{b, 1, 2, 3, 4, 0, "cam"});  // claims to be b
    EXPECT_TRUE(out.to<proto::VideoInfo>(a).empty());
    auto vi = out.to<proto::VideoInfo>(b);
    ASSERT_EQ(vi.size(), 1u);
    EXPECT_EQ(vi[0].sessionId, a);
    EXPECT_EQ(vi[0].videoDevice, "cam");
}

std::vector<std::uint8_t> streamPacket(std::uint8_t type, std::size_t payload) {
    // The whole packet is filled with 0xAA and the header written over its front, so payload bytes
    // changed by the stamping stand out against the filler.
    std::vector<std::uint8_t> p(proto::kStreamHeaderSize + payload, 0xAA);
    proto::StreamHeader h;
    h.payloadType = type;
    h.sequence = 9;
    h.timestamp = 1234;
    h.encode(p.data());
    return p;
}

TEST(StampStreamPacket, TableOfCases) {
    struct Case {
        const char* name;
        std::uint8_t type;
        std::size_t payload;
        int tokenId;
        bool relayed;
        std::uint8_t b0, b1;  // first two payload bytes afterwards
    };
    // The mic number less one is written into the payload. For audio it starts at bit 5 of the
    // first byte: mic 3 gives 2 << 5 = 0x40, and with the low 0x0A of the filler 0x4A. For video
    // both leading bytes take it, so mic 2 gives 1 and 1. A refused packet keeps its bytes.
    const Case cases[] = {
        {"audio mic 1", proto::PT_AUDIO, 10, 1, true, 0x0A, 0xAA},
        {"audio mic 3", proto::PT_AUDIO, 10, 3, true, 0x4A, 0xAA},
        {"audio too short", proto::PT_AUDIO, 3, 1, false, 0xAA, 0xAA},
        {"video mic 2", proto::PT_VIDEO, 17, 2, true, 1, 1},
        {"video too short", proto::PT_VIDEO, 16, 2, false, 0xAA, 0xAA},
        {"keep-alive", proto::PT_KEEPALIVE, 32, 1, false, 0xAA, 0xAA},
        {"no mic", proto::PT_AUDIO, 10, 0, false, 0xAA, 0xAA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = streamPacket(c.type, c.payload);
        EXPECT_EQ(stampStreamPacket(p, c.tokenId), c.relayed);
        if (c.payload >= 2) {
            EXPECT_EQ(p[proto::kStreamHeaderSize], c.b0);
            EXPECT_EQ(p[proto::kStreamHeaderSize + 1], c.b1);
        }
    }
    std::vector<std::uint8_t> bad = {0x40, proto::PT_AUDIO, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(stampStreamPacket(bad, 1));
}

TEST_F(HubTest, VideoPacketsOverControlChannelComeFromHoldersOnly) {
    makeHub();
    Sid a = enter(0, 1);
    Sid b = enter(0, 2);
    Sid c = enter(0, 3);
    proto::VideoPacket vp{streamPacket(proto::PT_VIDEO, 40)};
    // b holds no mic yet, so the packet is dropped. The same packet is relayed further down, once
    // b has one.
    hub->videoPacket(b, vp);
    EXPECT_TRUE(out.to<proto::VideoPacket>(a).empty());
    hub->tokenOp(a, a, 2);
    hub->tokenOp(b, b, 2);  // b on mic 2
    hub->videoPacket(b, vp);
    EXPECT_TRUE(out.to<proto::VideoPacket>(b).empty());
    auto atA = out.to<proto::VideoPacket>(a);
    auto atC = out.to<proto::VideoPacket>(c);
    ASSERT_EQ(atA.size(), 1u);
    ASSERT_EQ(atC.size(), 1u);
    // Both bytes are 1 because b is on mic 2 and the stamp is the mic number less one.
    EXPECT_EQ(atA[0].packet[proto::kStreamHeaderSize], 1);
    EXPECT_EQ(atA[0].packet[proto::kStreamHeaderSize + 1], 1);
    EXPECT_EQ(atA[0].packet.size(), vp.packet.size());
    // This way is for video: an audio packet from the same holder is not passed on, and the count
    // stays at 1.
    hub->videoPacket(b, proto::VideoPacket{streamPacket(proto::PT_AUDIO, 40)});
    EXPECT_EQ(out.to<proto::VideoPacket>(a).size(), 1u);
}

TEST_F(HubTest, ReplacedHolderGivesItsMicBackFirst) {
    makeHub();
    Sid other = enter(0, 7);
    Sid old = enter(0, 10001);
    hub->tokenOp(old, old, 2);
    ASSERT_EQ(holder(1), old);
    out.clear();
    Sid fresh = enter(0, 10001);
    // The newer session takes over the place in the room but not the mic, which goes back to being
    // free.
    EXPECT_EQ(holder(1), 0);
    std::vector<std::uint32_t> seen;
    for (const auto& s : out.sent) {
        if (s.to == other) {
            seen.push_back(proto::messageType(s.msg));
        }
    }
    // released, departed, then the newcomer arrives
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{proto::MSG_TOKEN_STATUS, proto::MSG_MEMBER_LEAVE,
                                                proto::MSG_MEMBER_JOIN}));
    EXPECT_TRUE(hub->isMember(fresh));
    // A second login on a connection that is in already changes nothing.
    out.clear();
    // Names another room and another gid, so any effect would show as a message or as a change of
    // room.
    hub->login(fresh, loginOf(257, 1002, "", 5, 0, tailFor(5)));
    EXPECT_TRUE(out.sent.empty());
    EXPECT_EQ(hub->roomOf(fresh)->id(), 1001);
}

}  // namespace
}  // namespace parla::server

namespace parla::server {
namespace {

// Gift and horn lines wait for the back end, one sender's at a time and in order.
TEST_F(HubTest, GiftLinesWaitForTheBackEndsWordInOrder) {
    HubConfig cfg;
    cfg.confirmConsumes = true;
    makeHub(cfg);
    Sid buyer = enter(0, 1);
    Sid friendSid = enter(0, 2);
    Sid other = enter(0, 3);
    out.clear();
    // Reads the recorder anew on each call, so the result covers what has been passed since the
    // last out.clear().
    auto texts = [&](Sid at) {
        std::vector<std::string> t;
        for (const auto& d : out.to<proto::Data>(at)) {
            t.push_back(d.text);
        }
        return t;
    };

    hub->data(buyer, friendSid, 0, "Cbig");
    hub->data(buyer, -1, 0, "E");
    hub->data(buyer, 0, 0, "Achat is not held");
    ASSERT_EQ(out.confirms.size(), 1u) << "one question at a time";
    // Taken as a copy, because the next question is appended to confirms and could move the
    // element a reference points to.
    const ConsumeQuery first = out.confirms[0].query;
    EXPECT_EQ(out.confirms[0].sid, buyer);
    EXPECT_EQ(first.gid, 1);
    EXPECT_EQ(first.roomId, 1001);
    // The query names members by gid, not by session id, and uses 0 for a line meant for
    // everybody, as the second one shows.
    EXPECT_EQ(first.toGid, 2);
    EXPECT_EQ(first.kind, 'C');
    EXPECT_EQ(first.body, "big");
    // Plain chat overtakes the two lines still held; the order is kept among the held ones.
    EXPECT_EQ(texts(other), std::vector<std::string>{"Achat is not held"});

    // An answer has to match the id of the line being asked about; any other is ignored and leaves
    // the line waiting.
    hub->consumeConfirmed(buyer, first.id + 1000, true);  // names no held line
    EXPECT_EQ(texts(other).size(), 1u);
    // Passing the first line makes the hub ask about the second at once, with no tick needed.
    hub->consumeConfirmed(buyer, first.id, true);
    ASSERT_EQ(out.confirms.size(), 2u);
    EXPECT_EQ(out.confirms[1].query.kind, 'E');
    EXPECT_EQ(out.confirms[1].query.toGid, 0);
    hub->consumeConfirmed(buyer, first.id, true);  // a repeated answer passes nothing more
    hub->consumeConfirmed(buyer, out.confirms[1].query.id, true);
    for (Sid s : {buyer, friendSid, other}) {
        EXPECT_EQ(texts(s), (std::vector<std::string>{"Achat is not held", "Cbig", "E"})) << s;
    }

    // Refused: nobody gets it, and the next one is asked about.
    out.clear();
    out.confirms.clear();
    hub->data(other, buyer, 0, "Bforged");
    hub->data(other, -1, 0, "D");
    ASSERT_EQ(out.confirms.size(), 1u);
    // A refusal drops the one line but does not block the sender: the hub goes on to the next.
    hub->consumeConfirmed(other, out.confirms[0].query.id, false);
    ASSERT_EQ(out.confirms.size(), 2u);
    hub->consumeConfirmed(other, out.confirms[1].query.id, false);
    for (Sid s : {buyer, friendSid, other}) {
        EXPECT_TRUE(texts(s).empty()) << s;
    }

    // A sender holds at most a few; what is held goes with him.
    out.confirms.clear();
    // Sends three more than a sender may have waiting. The surplus is dropped, so the count stays
    // at the limit and still just one question has been asked.
    for (std::size_t i = 0; i < ConsumeGate::kMaxHeldPerSender + 3; ++i) {
        hub->data(friendSid, -1, 0, "E");
    }
    EXPECT_EQ(hub->heldRoomData(), ConsumeGate::kMaxHeldPerSender);
    ASSERT_EQ(out.confirms.size(), 1u);
    hub->leave(friendSid);
    EXPECT_EQ(hub->heldRoomData(), 0u);
    // The answer arrives after the sender has left and his lines are gone, so it must neither fail
    // nor deliver anything.
    hub->consumeConfirmed(friendSid, out.confirms[0].query.id, true);
    EXPECT_TRUE(texts(buyer).empty());
}

// A kind added to the catalogue needs an entry in the hub's table: a handler, or its
// place among the kinds a session may send that the server does not act on.
TEST(HubMessageTable, EveryKindIsHandledOrListedAsLeftAlone) {
    const HubMessageTable& table = hubMessageHandlers();
    for (std::size_t kind = 0; kind < HubMessageTable::kKinds; ++kind) {
        // listed() holds both for kinds with a handler and for those entered as left alone, so a
        // kind fails here only when the table has no entry for it.
        EXPECT_TRUE(table.listed(kind))
            << "kind " << kind << ", message type " << proto::kindType(kind);
    }
    // A message of unknown type must not reach a handler, whatever its entry in the table says.
    EXPECT_FALSE(table.handles(proto::kindIndex<proto::Unknown>()));
}

}  // namespace
}  // namespace parla::server
