// Consume and persist: the charge, its refusals and repeats, the rights of administrators, and
// the entitlements the room server asks about. The bad input runs against the real process and
// is checked in its database afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TestStore.h"
#include "WebdProcess.h"
#include "platform/Base64.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Log.h"
#include "testsupport/TempDir.h"
#include "web/src/AdminRights.h"
#include "web/src/Secrets.h"
#include "web/src/Service.h"
#include "web/src/Store.h"

namespace parla::web::test::consume {

using nlohmann::json;
using web::test::HttpAnswer;
using web::test::WebdProcess;

// Guards the outcome slots of the fifty-buyer test. A request sent to both back ends has two
// threads filling one slot, and two unguarded push_back calls on its vector would be a data race.
std::mutex mutex;

// Accounts that a newly started process already has. The balance checks below count on each of
// them starting at 10000.
constexpr int kAlice = 10001, kBob = 10002, kCarol = 10003, kDave = 10004;
constexpr int kLobbyRoom = 1001;

// Gives a marker text instead of throwing, so an answer with a missing or odd field fails a
// comparison with a readable value. A missing key read through a non-const json comes back as null
// and ends as "<not a string>".
std::string unb64(const json& value) {
    if (!value.is_string()) {
        return "<not a string>";
    }
    return platform::base64Decode(value.get<std::string>()).value_or("<bad base64>");
}

// Builds a body that is valid with its defaults. The sum is a json value, not an int, so that a
// caller can put in a string, a fraction or a number beyond 32 bits. No REQID is set: tests that
// need one add it.
json giftBody(int gid, const std::string& token, int toGid, json sum, int giftId = 1,
              int room = kLobbyRoom) {
    return {{"CONSUMETYPE", 30},
            {"GID", gid},
            {"TOKEN", token},
            {"TOGID", toGid},
            {"OBJ", {{"ID", giftId}, {"ROOMID", room}, {"SUM", sum}}}};
}

// The message is Base64-encoded here, so callers pass plain text. A case that needs broken Base64
// has to build its own body.
json hornBody(int gid, const std::string& token, const std::string& msg, int room = 0) {
    return {{"CONSUMETYPE", 10},
            {"GID", gid},
            {"TOKEN", token},
            {"TOGID", 0},
            {"OBJ", {{"MSG", platform::base64Encode(msg)}, {"ROOMID", room}}}};
}

// Makes one good purchase, then sends bad bodies, and last repeats one request from eight threads.
// Only two purchases may succeed in all, so the totals read from the database at the end would
// show any refused request that left a trace.
TEST(ConsumeProcess, BadInputIsRefusedAndChargesNothing) {
    WebdProcess webd;
    ASSERT_TRUE(webd.running());
    const std::string alice = webd.login("alice", "alice123");
    const std::string bob = webd.login("bob", "bob123");
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());

    // One good gift of three roses (10 each), with a request id.
    json good = giftBody(kAlice, alice, kBob, 3);
    good["REQID"] = "gift-1";
    // The charge is 3 roses at 10, so 10000 falls to 9970, and PARAM2 carries the new balance as
    // Base64 text.
    json a = webd.postJson("/service/consume", good).json();
    ASSERT_EQ(a.value("RES", -1), 1) << a.dump();
    EXPECT_EQ(unb64(a["PARAM2"]), "BALANCE 9970");

    // An unchanged copy of the accepted request. Repeating it must give RES 0, not the first
    // answer again, so a caller can't read a repeat as a second purchase.
    json repeated = good;
    json repeatedHorn = hornBody(kAlice, alice, "again");
    repeatedHorn["REQID"] = "gift-1";  // one id per buyer, whatever the kind
    json badReqId = giftBody(kAlice, alice, kBob, 1);
    badReqId["REQID"] = "x'; DROP TABLE users; --";
    json emptyReqId = giftBody(kAlice, alice, kBob, 1);
    emptyReqId["REQID"] = "";
    // Leaves the rest of the body valid, so the missing OBJ is the only ground for refusing it.
    json noObj = giftBody(kAlice, alice, kBob, 1);
    noObj.erase("OBJ");

    // Bodies are kept as raw text with their "p=" prefix, because some cases are not JSON or lack
    // the prefix, which postJson could not express.
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"wrong token", "p=" + giftBody(kAlice, std::string(64, 'a'), kBob, 1).dump()},
        {"another user's GID", "p=" + giftBody(kBob, alice, kCarol, 1).dump()},
        {"own token, GID of another", "p=" + giftBody(kAlice, bob, kCarol, 1).dump()},
        {"negative SUM", "p=" + giftBody(kAlice, alice, kBob, -3).dump()},
        {"zero SUM", "p=" + giftBody(kAlice, alice, kBob, 0).dump()},
        {"huge SUM", "p=" + giftBody(kAlice, alice, kBob, 2147483647).dump()},
        {"SUM beyond 32 bits", "p=" + giftBody(kAlice, alice, kBob, 99999999999LL).dump()},
        {"SUM as a string", "p=" + giftBody(kAlice, alice, kBob, "3").dump()},
        {"SUM as a fraction", "p=" + giftBody(kAlice, alice, kBob, 2.5).dump()},
        {"repeated request", "p=" + repeated.dump()},
        {"repeated request id on a horn", "p=" + repeatedHorn.dump()},
        {"malformed request id", "p=" + badReqId.dump()},
        {"empty request id", "p=" + emptyReqId.dump()},
        {"gift that does not exist", "p=" + giftBody(kAlice, alice, kBob, 1, 999).dump()},
        {"room that does not exist", "p=" + giftBody(kAlice, alice, kBob, 1, 1, 4242).dump()},
        {"receiver that does not exist", "p=" + giftBody(kAlice, alice, 55555, 1).dump()},
        {"no OBJ", "p=" + noObj.dump()},
        {"unknown consume type", "p=" + json{{"CONSUMETYPE", 20},
                                             {"GID", kAlice},
                                             {"TOKEN", alice},
                                             {"TOGID", kBob},
                                             {"OBJ", {{"ID", 1}}}}
                                            .dump()},
        {"malformed JSON", "p={\"CONSUMETYPE\":30,\"GID\":10001,"},
        {"not JSON at all", "p=hello"},
        {"no p=", good.dump()},
        {"horn with a wrong token", "p=" + hornBody(kAlice, bob, "hi").dump()},
        {"horn not Base64", "p=" + json{{"CONSUMETYPE", 10},
                                        {"GID", kAlice},
                                        {"TOKEN", alice},
                                        {"TOGID", 0},
                                        {"OBJ", {{"MSG", "***"}, {"ROOMID", 0}}}}
                                       .dump()},
        {"horn too long", "p=" + hornBody(kAlice, alice, std::string(321, 'x')).dump()},
        {"empty horn", "p=" + hornBody(kAlice, alice, "").dump()},
    };
    for (const Case& c : cases) {
        web::test::HttpAnswer r = webd.post("/service/consume", c.body);
        // A refusal may come as HTTP 200 or 400 depending on the case, but RES must be present and
        // 0. The default of -1 makes an answer without RES fail as well.
        EXPECT_TRUE(r.status == 200 || r.status == 400) << c.what << ": HTTP " << r.status;
        EXPECT_EQ(r.json().value("RES", -1), 0) << c.what << ": " << r.body;
    }
    // Persist with bad input acts on nobody either.
    json persistBad[] = {
        {{"TYPE", 4}, {"GID", kAlice}, {"TOKEN", bob}, {"TOGID", kDave}, {"OBJ", {{"ID", 1001}}}},
        {{"TYPE", 4}, {"GID", kBob}, {"TOKEN", alice}, {"TOGID", kDave}, {"OBJ", {{"ID", 1001}}}},
        {{"TYPE", "4"},
         {"GID", kAlice},
         {"TOKEN", alice},
         {"TOGID", kDave},
         {"OBJ", {{"ID", 1001}}}},
        {{"TYPE", 4}, {"GID", kAlice}, {"TOKEN", alice}, {"TOGID", kDave}, {"OBJ", {{"ID", "x"}}}},
        {{"TYPE", 4},
         {"GID", kAlice},
         {"TOKEN", alice},
         {"TOGID", kAlice},
         {"OBJ", {{"ID", 1001}}}},
    };
    // Two cases pair a GID with someone else's token, two give TYPE or the room ID as a string,
    // and in the last one the administrator bans himself. The blacklist and the effective actions
    // are counted after the process has stopped.
    for (const json& b : persistBad) {
        EXPECT_EQ(webd.postJson("/service/persist", b).json().value("RES", -1), 0) << b.dump();
    }

    // Eight clients repeating one request at once: one charge.
    json same = hornBody(kBob, bob, "once");
    // All eight threads send this id. Exactly one must win, even when the requests arrive before
    // any of them has been recorded.
    same["REQID"] = "horn-7";
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Captures by reference, which holds because the threads are joined before the body and
        // the counter go out of scope.
        threads.emplace_back([&] {
            if (webd.postJson("/service/consume", same).json().value("RES", -1) == 1) {
                ++done;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(done.load(), 1);

    // The process is stopped before its database is read, so nothing can change between one query
    // and the next.
    webd.stop();
    const std::string& db = webd.databaseLocation();
    auto number = [&](const std::string& sql) { return web::test::queryNumber(db, sql); };
    auto balance = [&](int gid) {
        return number("SELECT balance FROM users WHERE gid = " + std::to_string(gid));
    };
    // Alice paid for the one gift, 3 x 10, and Bob for one horn at 100 despite eight requests.
    // Carol and Dave appear only in refused requests and must be untouched.
    EXPECT_EQ(balance(kAlice), 10000 - 30);
    EXPECT_EQ(balance(kBob), 10000 - 100);  // one horn
    EXPECT_EQ(balance(kCarol), 10000);
    EXPECT_EQ(balance(kDave), 10000);
    EXPECT_EQ(number("SELECT COUNT(*) FROM gift_log"), 1);
    // Reads a single row without a WHERE clause, which is meaningful because the line before
    // requires the log to hold exactly one.
    EXPECT_EQ(number("SELECT count FROM gift_log"), 3);
    EXPECT_EQ(number("SELECT to_gid FROM gift_log"), kBob);
    EXPECT_EQ(number("SELECT COUNT(*) FROM horns"), 1);
    // One row for "gift-1" and one for "horn-7". The repeats add none.
    EXPECT_EQ(number("SELECT COUNT(*) FROM consume_requests"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM room_blacklist_users"), 0);
    // Only rows marked effective are counted, so refused attempts may be logged without failing
    // this.
    EXPECT_EQ(number("SELECT COUNT(*) FROM actions WHERE effective = 1"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM users WHERE balance < 0"), 0);
}

// Fifty buyers at once on one balance, through two back ends sharing PostgreSQL (one back end
// on SQLite); ten of the requests are sent to both back ends with the same request id. The
// database must hold exactly the accepted gifts and the balance that they leave.
TEST(ConsumeProcess, FiftyBuyersOfOneBalanceAreChargedExactlyOnceEach) {
    WebdProcess first;
    ASSERT_TRUE(first.running());
    std::unique_ptr<WebdProcess> second;
    if (web::test::onPostgres()) {
        // The second process is given the database of the first, so both charge the same balance
        // and only the database can keep them in order.
        second = std::make_unique<WebdProcess>(std::vector<std::string>{}, false,
                                               first.databaseLocation());
        ASSERT_TRUE(second->running());
    }
    // With one back end this is the first process again, and the doubled requests then race inside
    // it.
    const WebdProcess& other = second ? *second : first;
    // One login: its token is good on every back end of the database.
    const std::string alice = first.login("alice", "alice123");
    ASSERT_FALSE(alice.empty());
    constexpr int kBuyers = 50;
    constexpr int kTwice = 10;  // the first ones go to both back ends
    constexpr int kCakeId = 2;  // 100 each
    struct Outcome {
        int accepted = 0;  // answers with RES 1 for this buyer's request
        std::int64_t total = 0;
        std::vector<std::int64_t> balances;  // as the accepted answers gave them
    };
    // One slot per buyer, sized before the threads start, so the vector never reallocates under
    // them.
    std::vector<Outcome> outcomes(kBuyers);
    std::atomic<int> unanswered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kBuyers; ++i) {
        // Counts run 1 to 7 and start over. Seven full rounds of 28 plus the last buyer's 1 make
        // 197 cakes, or 19700, well above the 10000 available, so some buyers must be refused.
        const int count = 1 + i % 7;  // 100 to 700: 20 000 asked of 10 000
        json body = giftBody(kAlice, alice, kBob, count, kCakeId);
        // The id depends on the buyer alone, so both copies of a doubled request carry the same
        // one.
        body["REQID"] = "buyer-" + std::to_string(i);
        const std::string from = "127.0.1." + std::to_string(1 + i);
        // The loop's own values are captured by copy, since a thread may still run after its
        // iteration has ended. The outcomes and the counter are captured by reference and outlive
        // the join.
        auto send = [&, i, body, from, count](const WebdProcess* to) {
            HttpAnswer a = to->post("/service/consume", "p=" + body.dump(), from);
            json j = a.json();
            // A refusal for lack of money must still be a proper answer: HTTP 200 with a JSON
            // object. Anything else under load is counted and fails the test.
            if (a.status != 200 || !j.is_object()) {
                ++unanswered;
                return;
            }
            if (j.value("RES", -1) == 1) {
                std::lock_guard lock(mutex);
                ++outcomes[i].accepted;
                // Assigned, not added: if both copies were accepted, the accepted count of 2
                // reports it.
                outcomes[i].total = std::int64_t{100} * count;
                const std::string b = unb64(j["PARAM2"]);
                // Skips the 8 characters of "BALANCE ", so "BALANCE 9970" yields 9970.
                outcomes[i].balances.push_back(std::atoll(b.c_str() + 8));
            }
        };
        // Even buyers go to the first back end and odd ones to the other. The first ten are also
        // sent the opposite way, which makes 60 requests in all.
        threads.emplace_back(send, i % 2 == 0 ? &first : &other);
        if (i < kTwice) {
            threads.emplace_back(send, i % 2 == 0 ? &other : &first);
        }
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(unanswered.load(), 0);
    std::int64_t accepted = 0;
    std::int64_t charged = 0;
    std::vector<std::int64_t> balances;
    for (const Outcome& o : outcomes) {
        EXPECT_LE(o.accepted, 1) << "a request id charged twice";
        accepted += o.accepted;
        charged += o.total;
        balances.insert(balances.end(), o.balances.begin(), o.balances.end());
    }
    // The balance runs out: some were refused, and what was taken is what the answers say.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, kBuyers);
    // Sorting puts equal balances side by side for adjacent_find. Each purchase costs at least
    // 100, so the balance falls every time; two equal values would mean that one charge overwrote
    // another.
    std::sort(balances.begin(), balances.end());
    EXPECT_EQ(std::adjacent_find(balances.begin(), balances.end()), balances.end())
        << "two purchases saw the same balance";
    for (std::int64_t b : balances) {
        EXPECT_GE(b, 0);
    }

    // The second process goes first because it works on the first one's database.
    if (second) {
        second->stop();
    }
    first.stop();
    const std::string& db = first.databaseLocation();
    auto number = [&](const std::string& sql) { return web::test::queryNumber(db, sql); };
    // The balance, the gift log and the request ids are each compared with what the answers said,
    // so a charge without a gift, or a gift without an answer, shows up.
    EXPECT_EQ(number("SELECT balance FROM users WHERE gid = " + std::to_string(kAlice)),
              10000 - charged);
    EXPECT_EQ(number("SELECT COUNT(*) FROM gift_log WHERE gid = " + std::to_string(kAlice)),
              accepted);
    // SUM over no rows is NULL in SQL; COALESCE makes it 0.
    EXPECT_EQ(number("SELECT COALESCE(SUM(total), 0) FROM gift_log WHERE gid = " +
                     std::to_string(kAlice)),
              charged);
    EXPECT_EQ(number("SELECT COUNT(*) FROM consume_requests WHERE gid = " + std::to_string(kAlice)),
              accepted);
    EXPECT_EQ(number("SELECT COUNT(*) FROM users WHERE balance < 0"), 0);
}

// The service in-process over a real database, with members made for the rights table.
class ServiceRights : public ::testing::Test {
  protected:
    // Fills the config before building the service on it. A failed ASSERT here keeps the test body
    // from running with null pointers.
    void SetUp() override {
        ASSERT_TRUE(web::initSecrets());
        log_.setLevel(platform::Log::kNone);
        config_.verifySecret = secret_;
        const std::string database = web::test::freshDatabase(dir_);
        ASSERT_FALSE(database.empty()) << web::test::storeError();
        store_ = std::make_unique<web::Store>(database);
        service_ = std::make_unique<web::Service>(*store_, config_, clock_, log_);
        web::Room r;
        r.roomId = kRoom;
        r.name = "R";
        r.serverIp = "127.0.0.1";
        r.serverPort = 9;
        store_->upsertRoom(r);
    }
    void TearDown() override {
        // The service was built on the store, so it is released first.
        service_.reset();
        store_.reset();
    }
    // A member with a login token "t<gid>".
    void member(int gid, int level, int role, int vip, std::int64_t balance = 1000) {
        web::User u;
        u.gid = gid;
        u.name = "u" + std::to_string(gid);
        u.nickGid = gid;
        u.nickname = "N" + std::to_string(gid);
        u.vip = vip;
        u.balance = balance;
        // The hash is a dummy, as these members never log in with a password. Their session is
        // written straight to the store under the token's digest and lasts one hour of the manual
        // clock.
        store_->upsertUser(u, "not-a-hash");
        store_->setMembership(kRoom, gid, {level, role});
        store_->addSession(web::tokenDigest("t" + std::to_string(gid)), gid,
                           clock_.nowMs() + 3'600'000);
    }
    // Sends an administrator's action on a member and returns RES, or -1 when the answer has none.
    // TYPE 3 is a kick, 4 a ban and 5 a mute.
    int persist(int type, int gid, int toGid) {
        json b = {{"TYPE", type},
                  {"GID", gid},
                  {"TOKEN", "t" + std::to_string(gid)},
                  {"TOGID", toGid},
                  {"OBJ", {{"ID", kRoom}}}};
        return service_->persist("p=" + b.dump()).body.value("RES", -1);
    }
    // Asks what the room server asks: did this member pay for what is about to be shown. The
    // secret is the configured one; the text is Base64-encoded here.
    int consumed(int gid, char kind, int room, int toGid, const std::string& text) {
        json b = {{"GID", gid},
                  {"ROOMID", room},
                  {"TOGID", toGid},
                  {"KIND", std::string(1, kind)},
                  {"TEXT", platform::base64Encode(text)}};
        return service_->consumed(&secret_, b.dump()).body.value("RES", -1);
    }

    static constexpr int kRoom = 77;
    testsupport::TempDir tmp_{"parla-webd-rights"};
    // Copied from tmp_, so it must stay declared after it.
    const std::string dir_ = tmp_.path();
    std::string secret_ = "s3cret";
    // Time moves only when a test advances it, so expiry can be checked to the millisecond.
    platform::ManualClock clock_{1'000'000};
    platform::Log log_;
    web::Config config_;
    // Declared after the clock, log and config, so that the store and the service are destroyed
    // before the objects they were built with.
    std::unique_ptr<web::Store> store_;
    std::unique_ptr<web::Service> service_;
};

// The administrator's level must be above the target's: 500 on 500 is refused, 500 on 100 passes.
// The class then limits bans and high VIPs, and it is no simple ranking: class 3 may act on VIP 5
// while class 4 may not. Only the low 7 bits of the role count, so 0x83 (131) less 128 is class 3.
TEST_F(ServiceRights, KickBanAndMuteFollowTheLevelAndRoleClassRules) {
    struct Case {
        const char* what;
        int level, role;             // the administrator
        int targetLevel, targetVip;  // the member
        int kick, ban, mute;         // RES of TYPE 3, 4, 5
    } cases[] = {
        {"level 100 acts on nobody", 100, 3, 0, 0, 0, 0, 0},
        {"500 on 500", 500, 3, 500, 0, 0, 0, 0},
        {"500 on 100, class 3", 500, 3, 100, 0, 1, 1, 1},
        {"class 2 may not ban VIP 5", 900, 2, 0, 5, 0, 0, 0},
        {"class 2 bans VIP 4", 900, 2, 0, 4, 1, 1, 1},
        {"class 3 bans VIP 5", 900, 3, 0, 5, 1, 1, 1},
        {"class 1 kicks VIP 4, never bans", 900, 1, 0, 4, 1, 0, 1},
        {"class 0 never bans", 900, 0, 0, 0, 1, 0, 1},
        {"class 4 on VIP 5", 900, 4, 0, 5, 0, 0, 0},
        {"class 5 on VIP 9", 900, 5, 0, 9, 1, 1, 1},
        {"class from the low 7 bits: 0x83 is 3", 900, 0x83, 0, 5, 1, 1, 1},
        {"class from the low 7 bits: 0x81 is 1", 900, 0x81, 0, 0, 1, 0, 1},
    };
    // Every case gets two new members, 101 and 102 for the first, so a ban in one case can't
    // affect the next.
    int gid = 100;
    for (const Case& c : cases) {
        const int admin = ++gid;
        member(admin, c.level, c.role, 0);
        const int target = ++gid;
        member(target, c.targetLevel, 0, c.targetVip);
        // The ban goes last, so kick and mute are asked about a member who is not yet blacklisted.
        EXPECT_EQ(persist(3, admin, target), c.kick) << c.what;
        EXPECT_EQ(persist(5, admin, target), c.mute) << c.what;
        EXPECT_EQ(persist(4, admin, target), c.ban) << c.what;
        // The blacklist must follow the ban column alone: a kick or mute that passed leaves no
        // entry, and neither does a refused ban.
        EXPECT_EQ(store_->userBlacklisted(kRoom, target), c.ban == 1) << c.what;
        // Asks the rule function directly with the same numbers, so the service and the rule can't
        // drift apart unnoticed.
        EXPECT_EQ(web::mayAct(web::AdminAction::kBan, c.level, c.role, c.targetLevel, c.targetVip),
                  c.ban == 1)
            << c.what;
    }
}

// Each purchase leaves an entitlement that the room server can have confirmed once, and only for
// the same sender, room, addressee, kind and text.
TEST_F(ServiceRights, RoomDataIsConfirmedOncePerConsume) {
    // The default balance of 1000 would not cover the gift at 5000.
    member(1, 0, 0, 0, 100000);
    member(2, 0, 0, 0);
    store_->upsertGift({1, "玫瑰", 10, 0, "S", 1});
    store_->upsertGift({3, "跑车", 5000, 0, "B", 3});
    auto buy = [&](int giftId) {
        json b = giftBody(1, "t1", 2, 1, giftId, kRoom);
        return service_->consume("p=" + b.dump()).body;
    };
    json small = buy(1);
    ASSERT_EQ(small.value("RES", -1), 1);
    // PARAM1 holds UTF-8 in Base64, while the room server asks with code page text, so the text is
    // converted before it is sent back.
    const std::string smallText = platform::utf8ToCodePage(unb64(small["PARAM1"]));
    json big = buy(3);
    ASSERT_EQ(big.value("RES", -1), 1);
    const std::string bigText = platform::utf8ToCodePage(unb64(big["PARAM1"]));

    // Each of these five questions gets one thing wrong. They come before the right one on
    // purpose: it must still succeed, which shows that a failed question uses nothing up.
    EXPECT_EQ(consumed(1, 'B', kRoom, 2, "forged"), 0);
    EXPECT_EQ(consumed(1, 'B', kRoom, 3, smallText), 0) << "another addressee";
    EXPECT_EQ(consumed(2, 'B', kRoom, 2, smallText), 0) << "another sender";
    EXPECT_EQ(consumed(1, 'B', kRoom + 1, 2, smallText), 0) << "another room";
    EXPECT_EQ(consumed(1, 'C', kRoom, 2, smallText), 0) << "a small gift is no big one";
    EXPECT_EQ(consumed(1, 'B', kRoom, 2, smallText), 1);
    EXPECT_EQ(consumed(1, 'B', kRoom, 2, smallText), 0) << "used up";
    // The big gift is confirmed under kind C and the small one under B. Using up the small one
    // left this one in place.
    EXPECT_EQ(consumed(1, 'C', kRoom, 2, bigText), 1);
    // Two gifts were bought, yet E is confirmed a single time, with no addressee (-1) and no text.
    EXPECT_EQ(consumed(1, 'E', kRoom, -1, ""), 1);
    EXPECT_EQ(consumed(1, 'E', kRoom, -1, ""), 0);

    // Bought with ROOMID 0, the default of hornBody, yet confirmed below for the room the buyer
    // belongs to.
    json horn = hornBody(1, "t1", "hello");
    ASSERT_EQ(service_->consume("p=" + horn.dump()).body.value("RES", -1), 1);
    EXPECT_EQ(consumed(1, 'D', kRoom, -1, ""), 1) << "a horn is told in the buyer's room";
    EXPECT_EQ(consumed(1, 'D', kRoom, -1, ""), 0);

    // Entitlements lapse.
    ASSERT_EQ(buy(1).value("RES", -1), 1);
    // One millisecond past the lifetime, so the purchase just made no longer counts although
    // nobody asked about it.
    clock_.advance(web::kConsumeGrantMs + 1);
    EXPECT_EQ(consumed(1, 'B', kRoom, 2, smallText), 0);

    // Only the room server may ask.
    std::string wrong = "nope";
    json b = {{"GID", 1}, {"ROOMID", kRoom}, {"TOGID", 2}, {"KIND", "B"}, {"TEXT", ""}};
    // A wrong or absent secret is refused by HTTP status, unlike an unknown purchase, which is an
    // ordinary answer with RES 0.
    EXPECT_EQ(service_->consumed(&wrong, b.dump()).status, 403);
    EXPECT_EQ(service_->consumed(nullptr, b.dump()).status, 403);
}

}  // namespace parla::web::test::consume
