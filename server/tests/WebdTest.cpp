// The room server asking the real parla-webd about logins.
#include <gtest/gtest.h>

#include <map>

#include "platform/Base64.h"
#include "platform/CodePage.h"
#include "server/tests/Harness.h"
#include "web/tests/WebdProcess.h"

namespace parla::server::test {
namespace {

using nlohmann::json;

// Both processes are started with this same value as their verify-secret.
constexpr const char* kSecret = "roomd-webd-secret-5a";

// A login at webd gives a token, the room check turns the token into a ticket, and the client
// shows the ticket to roomd, which asks webd about it. The level that comes back in MemberJoin is
// compared with the one the client claimed.
TEST(WithWebd, LevelsComeFromTheRoomCheckOfTheWebBackEnd) {
    web::test::WebdProcess webd({std::string("verify-secret = ") + kSecret});
    ASSERT_TRUE(webd.running());
    RoomdProcess roomd;
    // webd has to run first, because roomd's verify-url is made from its base address.
    ASSERT_TRUE(roomd.start({"verify-url = " + webd.baseUrl() + "/internal/verify",
                             std::string("verify-secret = ") + kSecret}));

    std::map<int, std::string> tickets;
    // A failed ASSERT leaves only this lambda, not the test. The account then has no ticket, and
    // its case below fails too.
    auto check = [&](int gid, const std::string& name) {
        std::string token = webd.login(name, name + "123");
        ASSERT_FALSE(token.empty()) << name;
        auto a =
            webd.postJson("/service/check", {{"GID", gid}, {"TOKEN", token}, {"ROOMID", 1001}});
        ASSERT_EQ(a.json().value("RES", -1), 1) << a.body;
        tickets[gid] = a.json().value("TICKET", "");
    };
    check(10001, "alice");
    check(10004, "dave");

    struct Case {
        const char* name;
        std::int32_t gid;
        std::int32_t claimed;
        int level;  // -1: refused with REASON 6
    };
    // Claim and expected level differ on purpose: alice claims 0 and gets 900, dave claims 900 and
    // gets 0. A level taken from the claim would fail both cases.
    const Case cases[] = {
        {"alice, checked", 10001, 0, 900},
        {"dave, checked, claims 900", 10004, 900, 0},
        {"bob, no room check", 10002, 500, -1},
    };
    std::vector<std::unique_ptr<RawClient>> inRoom;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = std::make_unique<RawClient>();
        ASSERT_TRUE(x->connect(roomd.port()));
        proto::LoginAck ack;
        // For bob, tickets[] makes an empty entry, so he logs in with an empty ticket.
        auto info = x->login(1001, c.gid, c.claimed, "300;300;300", &ack, proto::kProtocolVersion,
                             tickets[c.gid]);
        if (c.level < 0) {
            EXPECT_FALSE(info);
            EXPECT_EQ(ack.reason, 6);
            continue;
        }
        ASSERT_TRUE(info);
        // Matched by session id, since a client may also be told of other members in the room.
        auto own = x->waitFor<proto::MemberJoin>(
            [&](const proto::MemberJoin& j) { return j.sessionId == x->sid(); });
        ASSERT_TRUE(own);
        EXPECT_EQ(own->level, c.level);
        // Keeps the client alive to the end of the test; at the end of the loop body it would be
        // destroyed.
        inRoom.push_back(std::move(x));
    }
}

// roomd reports its rooms to webd at intervals, here every 300 ms, so the list follows a change
// with a delay. Expected changes are therefore polled with waitUntil() rather than read once.
TEST(WithWebd, TheRoomListShowsWhoIsInTheRoom) {
    web::test::WebdProcess webd({std::string("verify-secret = ") + kSecret});
    ASSERT_TRUE(webd.running());
    RoomdProcess roomd;
    ASSERT_TRUE(roomd.start({"verify-url = " + webd.baseUrl() + "/internal/verify",
                             std::string("verify-secret = ") + kSecret, "room-report-ms = 300"}));
    // A room that is not listed, or has no MEMBERS, gives -1, which keeps it apart from an empty
    // room with 0.
    auto members = [&](int roomId) {
        json rooms = webd.get("/lobby/rooms").json();
        for (const json& r : rooms["ROOMS"]) {
            if (r["ROOMID"] == roomId) {
                return r.value("MEMBERS", -1);
            }
        }
        return -1;
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (auto [gid, name] : {std::pair{10001, "alice"}, std::pair{10002, "bob"}}) {
        std::string token = webd.login(name, std::string(name) + "123");
        ASSERT_FALSE(token.empty()) << name;
        auto a =
            webd.postJson("/service/check", {{"GID", gid}, {"TOKEN", token}, {"ROOMID", 1001}});
        ASSERT_EQ(a.json().value("RES", -1), 1) << a.body;
        auto x = std::make_unique<RawClient>();
        ASSERT_TRUE(x->connect(roomd.port()));
        ASSERT_TRUE(x->login(1001, gid, 0, "300;300;300", nullptr, proto::kProtocolVersion,
                             a.json().value("TICKET", "")))
            << name;
        clients.push_back(std::move(x));
    }
    EXPECT_TRUE(waitUntil([&] { return members(1001) == 2; })) << members(1001);
    // Room 1002 must be listed and empty: the two logins count for room 1001 only.
    EXPECT_EQ(members(1002), 0);
    // alice takes mic 1: the list names her.
    auto mic1 = [&] {
        json rooms = webd.get("/lobby/rooms").json();
        for (const json& r : rooms["ROOMS"]) {
            if (r["ROOMID"] == 1001) {
                return r.value("MIC1GID", -1) == 10001 && r.value("MIC1", "") == "QWxpY2U=";
            }
        }
        return false;
    };
    // False before the request, so that the later true can only come from alice taking the mic.
    EXPECT_FALSE(mic1());
    // clients keeps the order of the logins: front() is alice, back() is bob.
    ASSERT_TRUE(clients.front()->sendMessage(proto::TokenOp{clients.front()->sid(), 2}));
    EXPECT_TRUE(waitUntil(mic1)) << webd.get("/lobby/rooms").body;
    clients.back()->close();
    EXPECT_TRUE(waitUntil([&] { return members(1001) == 1; })) << members(1001);
    // bob's leaving sends a new state of the room, which must still name alice on the mic.
    EXPECT_TRUE(mic1());
}

// A buyer first consumes at webd, which returns the room text, and then sends that text as a line
// into the room. The test mixes lines with and without such a purchase and checks that all three
// members see exactly the paid ones, in order.
TEST(WithWebd, GiftAndHornLinesPassOnlyAfterAConsumeOfTheSender) {
    web::test::WebdProcess webd({std::string("verify-secret = ") + kSecret});
    ASSERT_TRUE(webd.running());
    RoomdProcess roomd;
    ASSERT_TRUE(roomd.start({"verify-url = " + webd.baseUrl() + "/internal/verify",
                             std::string("verify-secret = ") + kSecret}));
    struct Who {
        std::int32_t gid;
        const char* name;
        std::string token;
        std::unique_ptr<RawClient> client;
    } people[] = {
        {10001, "alice", {}, nullptr}, {10002, "bob", {}, nullptr}, {10003, "carol", {}, nullptr}};
    for (Who& w : people) {
        w.token = webd.login(w.name, std::string(w.name) + "123");
        ASSERT_FALSE(w.token.empty()) << w.name;
        auto a =
            webd.postJson("/service/check", {{"GID", w.gid}, {"TOKEN", w.token}, {"ROOMID", 1001}});
        ASSERT_EQ(a.json().value("RES", -1), 1) << a.body;
        w.client = std::make_unique<RawClient>();
        ASSERT_TRUE(w.client->connect(roomd.port()));
        ASSERT_TRUE(w.client->login(1001, w.gid, 0, "300;300;300", nullptr, proto::kProtocolVersion,
                                    a.json().value("TICKET", "")))
            << w.name;
    }
    Who& alice = people[0];
    Who& bob = people[1];
    Who& carol = people[2];
    // The room text of a consume, as the client sends it (code page).
    auto buy = [&](const nlohmann::json& body) {
        auto a = webd.postJson("/service/consume", body).json();
        // EXPECT, not ASSERT: the lambda returns a value, and a failing ASSERT returns without
        // one.
        EXPECT_EQ(a.value("RES", -1), 1) << a.dump();
        return platform::utf8ToCodePage(platform::base64Decode(a.value("PARAM1", "")).value_or(""));
    };
    auto gift = [&](Who& from, Who& to, int giftId) {
        return buy({{"CONSUMETYPE", 30},
                    {"GID", from.gid},
                    {"TOKEN", from.token},
                    {"TOGID", to.gid},
                    {"OBJ", {{"ID", giftId}, {"ROOMID", 1001}, {"SUM", 1}}}});
    };
    // What a member receives until the line `until` arrives.
    auto received = [](Who& w, const std::string& until) {
        std::vector<std::string> texts;
        for (;;) {
            auto d = w.client->waitFor<proto::Data>();
            // The marker makes the comparison below fail while still showing the lines that did
            // arrive.
            if (!d) {
                texts.push_back("<time-out>");
                return texts;
            }
            texts.push_back(d->text);
            if (d->text == until) {
                return texts;
            }
        }
    };

    // Forged lines of members who bought nothing, then a paid small gift of alice's behind them.
    bob.client->sendMessage(proto::Data{0, alice.client->sid(), 0, "Bforged gift from bob"});
    // bob buys nothing in this test, so these two have no consume to match, although the same
    // texts are passed on later when alice has paid.
    bob.client->sendMessage(proto::Data{0, -1, 0, "E"});
    bob.client->sendMessage(proto::Data{0, -1, 0, "D"});
    carol.client->sendMessage(proto::Data{0, bob.client->sid(), 0, "Cforged big gift"});
    // Sent before alice's first purchase and with a text that no purchase of hers returns.
    alice.client->sendMessage(proto::Data{0, bob.client->sid(), 0, "Bnot what alice bought"});
    // The prefix is not part of the text webd returns; the sender puts it in front.
    const std::string rose = "B" + gift(alice, bob, 1);
    alice.client->sendMessage(proto::Data{0, bob.client->sid(), 0, rose});
    // The same line again: one consume, one line.
    alice.client->sendMessage(proto::Data{0, bob.client->sid(), 0, rose});
    // A big gift: "C" then "E", in this order.
    const std::string car = "C" + gift(alice, carol, 3);
    // One purchase covers two lines here: "C" with the text of the gift, then "E" without any.
    alice.client->sendMessage(proto::Data{0, carol.client->sid(), 0, car});
    alice.client->sendMessage(proto::Data{0, -1, 0, "E"});
    // The returned text is not needed, because the "D" line that follows carries none.
    buy({{"CONSUMETYPE", 10},
         {"GID", alice.gid},
         {"TOKEN", alice.token},
         {"TOGID", 0},
         {"OBJ", {{"MSG", platform::base64Encode("hi")}, {"ROOMID", 0}}}});
    alice.client->sendMessage(proto::Data{0, -1, 0, "D"});
    // An ordinary chat line, which needs no consume.
    alice.client->sendMessage(proto::Data{0, 0, 0, "Adone"});
    for (Who* w : {&alice, &bob, &carol}) {
        // The chat line may overtake the held ones; wait for the horn, which is last of them.
        std::vector<std::string> texts = received(*w, "D");
        std::erase(texts, "Adone");
        // Comparing the whole list also rules out the forged lines and a second rose. A forged "D"
        // let through would end received() early and leave the list too short. The sender gets her
        // own lines back as well, so alice is checked like the others.
        EXPECT_EQ(texts, (std::vector<std::string>{rose, car, "E", "D"})) << w->name;
    }
    // The refusal has to show in the log too, so the missing lines were turned away and not merely
    // lost.
    EXPECT_NE(roomd.log().find("without a matching consume"), std::string::npos);
}

}  // namespace
}  // namespace parla::server::test
