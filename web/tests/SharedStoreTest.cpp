// Two back ends on one PostgreSQL database: whatever one of them hands out or
// takes back, the other one knows, since neither keeps it in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <string>
#include <thread>

#include "TestStore.h"
#include "WebdProcess.h"
#include "platform/Base64.h"
#include "platform/CodePage.h"
#include "testsupport/TempDir.h"
#include "web/src/Database.h"

namespace parla::web::test {

namespace {

using nlohmann::json;

constexpr int kAlice = 10001, kBob = 10002, kCarol = 10003, kDave = 10004;
constexpr int kLobbyRoom = 1001;
const std::string kSecret = "shared-secret-5678";

std::string unb64(const json& value) {
    return value.is_string() ? platform::base64Decode(value.get<std::string>()).value_or("") : "";
}

class SharedStore : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string database = web::test::freshDatabase(dir_, true);
        ASSERT_FALSE(database.empty()) << web::test::storeError();
        const std::vector<std::string> config = {"verify-secret = " + kSecret, "kick-minutes = 10"};
        a_ = std::make_unique<WebdProcess>(config, true, database);
        ASSERT_TRUE(a_->running());
        b_ = std::make_unique<WebdProcess>(config, false, database);
        ASSERT_TRUE(b_->running());
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
    }

    static json check(const WebdProcess& w, int gid, const std::string& token,
                      const std::string& from = "127.0.0.1") {
        return w
            .postJson("/service/check", {{"GID", gid}, {"TOKEN", token}, {"ROOMID", kLobbyRoom}},
                      from)
            .json();
    }
    static json verify(const WebdProcess& w, int gid, const std::string& ticket,
                       const std::string& addr = "127.0.0.1") {
        json body = {{"GID", gid}, {"ROOMID", kLobbyRoom}, {"ADDR", addr}};
        if (!ticket.empty()) {
            body["TICKET"] = ticket;
        }
        return w.post("/internal/verify", body.dump(), "127.0.0.1", {{"X-Parla-Secret", kSecret}})
            .json();
    }
    static json persist(const WebdProcess& w, int type, int gid, const std::string& token,
                        int toGid) {
        return w
            .postJson("/service/persist", {{"TYPE", type},
                                           {"GID", gid},
                                           {"TOKEN", token},
                                           {"TOGID", toGid},
                                           {"OBJ", {{"ID", kLobbyRoom}}}})
            .json();
    }

    testsupport::TempDir tmp_{"parla-webd-shared"};
    const std::string dir_ = tmp_.path();
    std::unique_ptr<WebdProcess> a_;
    std::unique_ptr<WebdProcess> b_;
};

TEST_F(SharedStore, LoginsTicketsKicksAndBansHoldOnEveryBackEnd) {
    const std::string alice = a_->login("alice", "alice123");
    const std::string carol = b_->login("carol", "carol123");
    const std::string dave = a_->login("dave", "dave123");
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(carol.empty());
    ASSERT_FALSE(dave.empty());

    // A token of one back end is good on the other; a ticket of one is redeemed by the
    // other, once.
    json c = check(*b_, kAlice, alice);
    ASSERT_EQ(c.value("RES", -1), 1) << c.dump();
    const std::string ticket = c.value("TICKET", "");
    struct Redeem {
        const WebdProcess* by;
        int gid;
        std::string addr;
        int res;
    };
    const Redeem redeems[] = {
        {a_.get(), kCarol, "127.0.0.1", 0},  // not the member it was for: used up all the same
        {b_.get(), kAlice, "127.0.0.1", 0},
    };
    for (const Redeem& r : redeems) {
        EXPECT_EQ(verify(*r.by, r.gid, ticket, r.addr).value("RES", -1), r.res) << r.gid;
    }
    c = check(*a_, kAlice, alice);
    ASSERT_EQ(c.value("RES", -1), 1);
    json v = verify(*b_, kAlice, c.value("TICKET", ""));
    EXPECT_EQ(v.value("RES", -1), 1) << v.dump();
    EXPECT_EQ(v.value("LEVEL", -1), 900);
    EXPECT_EQ(verify(*a_, kAlice, c.value("TICKET", "")).value("RES", -1), 0);
    // Without a ticket: the check row, used up by the first verification.
    ASSERT_EQ(check(*a_, kAlice, alice, "127.0.0.7").value("RES", -1), 1);
    EXPECT_EQ(verify(*b_, kAlice, "", "127.0.0.7").value("RES", -1), 1);
    EXPECT_EQ(verify(*a_, kAlice, "", "127.0.0.7").value("RES", -1), 0);

    // A kick through one back end: the ticket carol holds from the other is void, and her
    // checks are refused on both.
    c = check(*b_, kCarol, carol);
    ASSERT_EQ(c.value("RES", -1), 1);
    ASSERT_EQ(persist(*a_, 3, kAlice, alice, kCarol).value("RES", -1), 1);
    EXPECT_EQ(verify(*b_, kCarol, c.value("TICKET", "")).value("RES", -1), 0);
    for (const WebdProcess* w : {a_.get(), b_.get()}) {
        json refused = check(*w, kCarol, carol);
        EXPECT_EQ(refused.value("RES", -1), 0);
        EXPECT_EQ(unb64(refused["HINT"]), "你刚被踢出这个房间，请稍后再进入");
    }

    // A ban through one back end keeps the member and its address out on the other.
    ASSERT_EQ(check(*a_, kDave, dave, "127.0.0.9").value("RES", -1), 1);
    ASSERT_EQ(persist(*b_, 4, kAlice, alice, kDave).value("RES", -1), 1);
    EXPECT_EQ(unb64(check(*a_, kDave, dave, "127.0.0.9")["HINT"]), "你已被加入本房间的黑名单");
    const std::string bob = b_->login("bob", "bob123");
    EXPECT_EQ(unb64(check(*a_, kBob, bob, "127.0.0.9")["HINT"]), "你的地址已被加入本房间的黑名单");
}

TEST_F(SharedStore, CountsEntitlementsAndLoginLimitsAreCommon) {
    // The room server reports to one back end; the lobby asks the other.
    json report = {{"ROOMS", {{{"ROOMID", kLobbyRoom}, {"MEMBERS", 7}, {"MIC1", kBob}}}}};
    ASSERT_EQ(a_->post("/internal/rooms", report.dump(), "127.0.0.1",
                       {{"X-Parla-Secret", kSecret}, {"Content-Type", "application/json"}})
                  .status,
              200);
    json rooms = b_->get("/lobby/rooms").json();
    bool seen = false;
    for (const json& r : rooms["ROOMS"]) {
        if (r.value("ROOMID", 0) == kLobbyRoom) {
            seen = true;
            EXPECT_EQ(r.value("MEMBERS", -1), 7);
            EXPECT_EQ(unb64(r["MIC1"]), "Bob");
        }
    }
    EXPECT_TRUE(seen) << rooms.dump();

    // A gift bought through one back end entitles its line once, asked of either.
    const std::string alice = a_->login("alice", "alice123");
    ASSERT_FALSE(alice.empty());
    json gift = {{"CONSUMETYPE", 30},
                 {"GID", kAlice},
                 {"TOKEN", alice},
                 {"TOGID", kBob},
                 {"OBJ", {{"ID", 1}, {"ROOMID", kLobbyRoom}, {"SUM", 1}}}};
    json bought = a_->postJson("/service/consume", gift).json();
    ASSERT_EQ(bought.value("RES", -1), 1) << bought.dump();
    const std::string line = platform::utf8ToCodePage(unb64(bought["PARAM1"]));
    json asked = {{"GID", kAlice},
                  {"ROOMID", kLobbyRoom},
                  {"TOGID", kBob},
                  {"KIND", "B"},
                  {"TEXT", platform::base64Encode(line)}};
    auto consumed = [&](const WebdProcess& w) {
        return w
            .post("/internal/consumed", asked.dump(), "127.0.0.1",
                  {{"X-Parla-Secret", kSecret}, {"Content-Type", "application/json"}})
            .json()
            .value("RES", -1);
    };
    EXPECT_EQ(consumed(*b_), 1);
    EXPECT_EQ(consumed(*a_), 0);
    EXPECT_EQ(consumed(*b_), 0);

    // Ten attempts a minute per account, counted across both back ends.
    int refusedForRate = 0;
    for (int i = 0; i < 12; ++i) {
        const WebdProcess& w = i % 2 == 0 ? *a_ : *b_;
        json j = w.postJson("/lobby/login", {{"NAME", "dave"}, {"PASSWORD", "wrong"}},
                            "127.0.2." + std::to_string(1 + i))
                     .json();
        if (unb64(j["HINT"]) == "登录尝试太频繁，请稍后再试") {
            ++refusedForRate;
        }
    }
    EXPECT_EQ(refusedForRate, 2);
}

// Two transactions that take two rows in opposite order: the server breaks the deadlock by
// failing one of them, which runs again and so both take effect.
// Which room server serves a room is the database's word, whichever back end is asked: a
// verification for another server is refused on either, and a room whose server is gone
// becomes the asking server's, which the other back end's checks then name.
TEST(SharedRegistry, ARoomHasOneServerWhicheverBackEndIsAsked) {
    testsupport::TempDir tmp{"parla-webd-registry"};
    const std::string database = web::test::freshDatabase(tmp.path(), true);
    ASSERT_FALSE(database.empty()) << web::test::storeError();
    const std::vector<std::string> config = {"verify-secret = " + kSecret,
                                             "server-timeout-ms = 400"};
    WebdProcess a(config, true, database);
    WebdProcess b(config, false, database);
    ASSERT_TRUE(a.running());
    ASSERT_TRUE(b.running());
    struct Server {
        int port, id = 0;
        std::string key;
    };
    auto internal = [&](const WebdProcess& w, const char* path, json body, const Server* as) {
        std::map<std::string, std::string> headers = {{"Content-Type", "application/json"},
                                                      {"X-Parla-Secret", kSecret}};
        if (as != nullptr) {
            body["SERVERID"] = as->id;
            headers["X-Parla-Server-Key"] = as->key;
        }
        return w.post(path, body.dump(), "127.0.0.1", headers).json();
    };
    auto beat = [&](Server& s) {
        json answer = internal(a, "/internal/servers", {{"HOST", "127.0.0.1"}, {"PORT", s.port}},
                               s.id > 0 ? &s : nullptr);
        s.id = answer.value("SERVERID", 0);
        s.key = answer.value("SERVERKEY", s.key);
    };
    Server one{9101, 0, {}}, two{9102, 0, {}};
    beat(one);
    beat(two);
    ASSERT_GT(one.id, 0);
    ASSERT_GT(two.id, 0);

    const std::string alice = a.login("alice", "alice123");
    auto check = [&](const WebdProcess& w) {
        return w
            .postJson("/service/check", {{"GID", kAlice}, {"TOKEN", alice}, {"ROOMID", kLobbyRoom}})
            .json();
    };
    json c = check(a);
    ASSERT_EQ(c.value("RES", -1), 1) << c.dump();
    Server& home = c["ROOMPARA"].value("SERVERPORT", 0) == one.port ? one : two;
    Server& other = &home == &one ? two : one;
    const json login = {
        {"GID", kAlice}, {"ROOMID", kLobbyRoom}, {"ADDR", "127.0.0.1"}, {"TICKET", c["TICKET"]}};
    json v = internal(b, "/internal/verify", login, &other);
    EXPECT_EQ(v.value("RES", -1), 0);
    EXPECT_EQ(v.value("HINT", ""), "the room is served by another room server");

    // The room's server stops beating; the other one goes on, and once the first is gone its
    // verification of the same ticket (not used up by the refusal) takes the room.
    json taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        beat(other);
        taken = internal(b, "/internal/verify", login, &other);
        if (taken.value("RES", -1) != 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } while (taken.value("RES", -1) != 1 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(taken.value("RES", -1), 1) << taken.dump();
    json again = check(a);
    EXPECT_EQ(again["ROOMPARA"].value("SERVERPORT", 0), other.port) << again.dump();
    // The first server back: the room is no longer its own, on either back end.
    beat(home);
    json late = {{"GID", kAlice},
                 {"ROOMID", kLobbyRoom},
                 {"ADDR", "127.0.0.1"},
                 {"TICKET", check(b)["TICKET"]}};
    for (const WebdProcess* w : {&a, &b}) {
        EXPECT_EQ(internal(*w, "/internal/verify", late, &home).value("HINT", ""),
                  "the room is served by another room server");
    }
}

TEST(SharedDatabase, ATransactionThatLosesADeadlockRunsAgain) {
    const std::string database = [] {
        const testsupport::TempDir dir("parla-webd-deadlock");
        return web::test::freshDatabase(dir.path(), true);
    }();
    ASSERT_FALSE(database.empty()) << web::test::storeError();
    auto db = web::db::openDatabase(database, 4);
    db->write([](web::db::Session& s) {
        s.script("CREATE TABLE pair (id BIGINT PRIMARY KEY, v BIGINT NOT NULL)");
        s.exec("INSERT INTO pair (id, v) VALUES (1, 0), (2, 0)");
    });
    std::latch bothHoldOne(2);
    std::atomic<int> runs{0};
    auto transfer = [&](int first, int second) {
        bool firstRun = true;
        db->write([&](web::db::Session& s) {
            ++runs;
            s.exec("UPDATE pair SET v = v + 1 WHERE id = ?", {first});
            if (firstRun) {
                firstRun = false;
                bothHoldOne.arrive_and_wait();
            }
            s.exec("UPDATE pair SET v = v + 1 WHERE id = ?", {second});
        });
    };
    std::exception_ptr failed;
    std::thread a([&] {
        try {
            transfer(1, 2);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    std::exception_ptr failedB;
    std::thread b([&] {
        try {
            transfer(2, 1);
        } catch (...) {
            failedB = std::current_exception();
        }
    });
    a.join();
    b.join();
    EXPECT_FALSE(failed);
    EXPECT_FALSE(failedB);
    // At least one rerun. The rerun may itself lose once more: it can take its first row
    // again before the woken winner does, and the two deadlock a second time.
    EXPECT_GE(runs.load(), 3) << "one of the two ran again";
    EXPECT_EQ(web::test::queryNumber(database, "SELECT SUM(v) FROM pair"), 4);
}

}  // namespace

}  // namespace parla::web::test
