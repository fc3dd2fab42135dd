// Time rules of the services, driven by a manual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "TestStore.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "testsupport/TempDir.h"
#include "web/src/Secrets.h"
#include "web/src/Service.h"
#include "web/src/Store.h"

namespace parla::web::test {

namespace {

using nlohmann::json;

// Runs the service in-process on a real database with one user (GID 7) in one room (5). Tests
// advance the manual clock to stand just before, on or just after a time limit.
class ServiceClock : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(web::initSecrets());
        log_.setLevel(platform::Log::kNone);
        config_.verifySecret = "s3cret";
        // 600 seconds is the 600000 ms that the check test advances by; the tests spell these
        // limits out as numbers, so change both together.
        config_.checkValidSeconds = 600;
        config_.tokenTtlMinutes = 60;
        const std::string database = web::test::freshDatabase(dir_);
        ASSERT_FALSE(database.empty()) << web::test::storeError();
        store_ = std::make_unique<web::Store>(database);
        service_ = std::make_unique<web::Service>(*store_, config_, clock_, log_);
        service_->setBaseUrl("http://127.0.0.1:1");

        web::User u;
        u.gid = 7;
        u.name = "u";
        u.nickGid = 7;
        u.nickname = "U";
        store_->upsertUser(u, "not-a-hash");
        web::Room r;
        r.roomId = 5;
        r.name = "R";
        r.serverIp = "127.0.0.1";
        r.serverPort = 9;
        store_->upsertRoom(r);
        // Level 500 and role 2 are what a successful verify must hand back.
        store_->setMembership(5, 7, {500, 2});
    }
    void TearDown() override {
        // Released before the store it was built on.
        service_.reset();
        store_.reset();
    }

    // Puts a session straight into the store, without a password. It lasts 60 x 60000 = 3600000 ms
    // from now; the LL suffix keeps the product in 64 bits.
    void login(const std::string& token) {
        store_->addSession(web::tokenDigest(token), 7,
                           clock_.nowMs() + config_.tokenTtlMinutes * 60'000LL);
    }
    int check(const std::string& token) {
        json body = {{"GID", 7}, {"TOKEN", token}, {"ROOMID", 5}};
        return service_->check("p=" + body.dump(), "127.0.0.1").body.value("RES", -1);
    }
    // Carries no token: it succeeds only on the strength of an earlier check by the same user.
    json verify() {
        std::string secret = "s3cret";
        json body = {{"GID", 7}, {"ROOMID", 5}, {"ADDR", "127.0.0.1"}};
        return service_->verify(&secret, nullptr, body.dump()).body;
    }

    testsupport::TempDir tmp_{"parla-webd-unit"};
    const std::string dir_ = tmp_.path();
    platform::ManualClock clock_{1'000'000};
    platform::Log log_;
    web::Config config_;
    std::unique_ptr<web::Store> store_;
    std::unique_ptr<web::Service> service_;
};

TEST_F(ServiceClock, ACheckBacksALoginForTenMinutes) {
    login("tok");
    ASSERT_EQ(check("tok"), 1);
    // Exactly at the end of the window the check still counts; one millisecond later it does not.
    clock_.advance(600'000);
    json ok = verify();
    EXPECT_EQ(ok.value("RES", -1), 1);
    EXPECT_EQ(ok["LEVEL"], 500);
    EXPECT_EQ(ok["ROLE"], 2);
    clock_.advance(1);
    EXPECT_EQ(verify().value("RES", -1), 0);
    // A new check starts the window again.
    ASSERT_EQ(check("tok"), 1);
    // The login itself is still good at this point, as only about 20 of its 60 minutes have
    // passed.
    clock_.advance(599'000);
    EXPECT_EQ(verify().value("RES", -1), 1);
}

TEST_F(ServiceClock, RoomCountsAreForgottenAfterAMinute) {
    std::string secret = "s3cret";
    auto report = [&](const std::string& body) {
        return service_->roomCounts(&secret, nullptr, body).status;
    };
    ASSERT_EQ(report(R"({"ROOMS":[{"ROOMID":5,"MEMBERS":3}]})"), 200);
    EXPECT_EQ(service_->rooms().body["ROOMS"][0]["MEMBERS"], 3);
    // A report still counts at exactly 60000 ms and is forgotten at 60001.
    clock_.advance(60'000);
    EXPECT_EQ(service_->membersOf(5), 3);
    clock_.advance(1);
    EXPECT_EQ(service_->rooms().body["ROOMS"][0]["MEMBERS"], 0);
    // A fresh report counts again; a malformed one leaves the counts alone.
    ASSERT_EQ(report(R"({"ROOMS":[{"ROOMID":5,"MEMBERS":2}]})"), 200);
    EXPECT_EQ(service_->membersOf(5), 2);
    for (const std::string bad : {
             R"()",
             R"([])",
             R"({"ROOMS":{}})",
             R"({"ROOMS":[5]})",
             R"({"ROOMS":[{"ROOMID":5}]})",
             R"({"ROOMS":[{"ROOMID":5,"MEMBERS":-1}]})",
             R"({"ROOMS":[{"ROOMID":5,"MEMBERS":1.5}]})",
             R"({"ROOMS":[{"ROOMID":5,"MEMBERS":4294967296}]})",
             R"({"ROOMS":[{"ROOMID":"5","MEMBERS":1}]})",
             R"({"ROOMS":[{"ROOMID":5,"MEMBERS":1})",
         }) {
        // Each bad body must be refused as a whole, leaving the earlier count of 2. The member
        // count 4294967296 is 2 to the power 32, which would turn into 0 if it were cut to 32
        // bits.
        EXPECT_EQ(report(bad), 400) << bad;
    }
    std::string tooMany = R"({"ROOMS":[)";
    // The loop includes 10000, so this makes 10001 entries. Each is valid in itself; only their
    // number is refused.
    for (int i = 0; i <= 10000; ++i) {
        tooMany += (i ? "," : "") + std::string(R"({"ROOMID":1,"MEMBERS":1})");
    }
    EXPECT_EQ(report(tooMany + "]}"), 400);
    EXPECT_EQ(service_->membersOf(5), 2);
    // Differs from the secret in the case of its last letter only.
    std::string wrong = "s3creT";
    EXPECT_EQ(service_->roomCounts(&wrong, nullptr, R"({"ROOMS":[]})").status, 403);
    EXPECT_EQ(service_->roomCounts(nullptr, nullptr, R"({"ROOMS":[]})").status, 403);
    EXPECT_EQ(service_->membersOf(5), 2);
    // A report replaces all the counts, so a room that it leaves out drops to 0.
    ASSERT_EQ(report(R"({"ROOMS":[]})"), 200);
    EXPECT_EQ(service_->membersOf(5), 0);
}

// The room list names who holds mic 1, by the nickname of the reported GID.
TEST_F(ServiceClock, RoomListNamesTheMicOneHolder) {
    std::string secret = "s3cret";
    auto report = [&](const std::string& body) {
        return service_->roomCounts(&secret, nullptr, body).status;
    };
    // The store holds a single room, so the first entry is always room 5.
    auto room = [&] { return service_->rooms().body["ROOMS"][0]; };
    struct Case {
        const char* body;
        int status;
        int gid;
        const char* nickname;  // Base64
    };
    // The order matters, as each report changes what the next case finds. The two refused ones
    // expect GID 99 because that is what the accepted report before them left. "VQ==" is the
    // nickname "U" in Base64, and an unknown GID gets an empty name.
    const Case cases[] = {
        {R"({"ROOMS":[{"ROOMID":5,"MEMBERS":2,"MIC1":7}]})", 200, 7, "VQ=="},
        {R"({"ROOMS":[{"ROOMID":5,"MEMBERS":2,"MIC1":0}]})", 200, 0, ""},
        {R"({"ROOMS":[{"ROOMID":5,"MEMBERS":2}]})", 200, 0, ""},             // an older room server
        {R"({"ROOMS":[{"ROOMID":5,"MEMBERS":2,"MIC1":99}]})", 200, 99, ""},  // unknown GID
        {R"({"ROOMS":[{"ROOMID":5,"MEMBERS":2,"MIC1":-7}]})", 400, 99, ""},
        {R"({"ROOMS":[{"ROOMID":5,"MEMBERS":2,"MIC1":"7"}]})", 400, 99, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(report(c.body), c.status);
        EXPECT_EQ(room()["MIC1GID"], c.gid);
        EXPECT_EQ(room()["MIC1"], c.nickname);
    }
    ASSERT_EQ(report(R"({"ROOMS":[{"ROOMID":5,"MEMBERS":2,"MIC1":7}]})"), 200);
    clock_.advance(60'001);  // stale: nobody is known to hold it
    EXPECT_EQ(room()["MIC1GID"], 0);
    EXPECT_EQ(room()["MIC1"], "");
}

// JSON may carry a NUL character ("\u0000"), which PostgreSQL text cannot hold: it is bad
// input on either engine, never a server error.
TEST_F(ServiceClock, TextsWithANulCharacterAreBadInput) {
    login("tok");
    // The length is given because a string built from a plain literal would stop at the NUL and
    // hold only "a".
    const std::string nul("a\0b", 3);
    std::string secret = "s3cret";
    struct Case {
        const char* name;
        std::function<web::Reply()> call;
    };
    // The calls are stored as functions, so each one runs inside the loop under a trace with its
    // name.
    const Case cases[] = {
        {"login name",
         [&] {
             return service_->login(json{{"NAME", nul}, {"PASSWORD", "x"}}.dump(), "127.0.0.1");
         }},
        {"login password",
         [&] {
             return service_->login(json{{"NAME", "u"}, {"PASSWORD", nul}}.dump(), "127.0.0.1");
         }},
        {"check token",
         [&] {
             return service_->check("p=" + json{{"GID", 7}, {"TOKEN", nul}, {"ROOMID", 5}}.dump(),
                                    "127.0.0.1");
         }},
        {"verify address",
         [&] {
             return service_->verify(&secret, nullptr,
                                     json{{"GID", 7}, {"ROOMID", 5}, {"ADDR", nul}}.dump());
         }},
        {"verify ticket",
         [&] {
             return service_->verify(
                 &secret, nullptr,
                 json{{"GID", 7}, {"ROOMID", 5}, {"ADDR", "127.0.0.1"}, {"TICKET", nul}}.dump());
         }},
        {"persist token",
         [&] {
             return service_->persist(
                 "p=" +
                 json{{"TYPE", 1}, {"GID", 7}, {"TOKEN", nul}, {"TOGID", 0}, {"OBJ", {{"ID", 5}}}}
                     .dump());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        web::Reply r = c.call();
        EXPECT_EQ(r.status, 400) << r.body.dump();
    }
    // A text without one still goes through.
    EXPECT_EQ(check("tok"), 1);
}

TEST_F(ServiceClock, TokensEndAfterTheirLifetime) {
    login("tok");
    // The last valid millisecond. At the full 3600000 ms the token is over, so this limit is
    // exclusive, unlike the check window. The check made just before must not extend it.
    clock_.advance(60 * 60'000 - 1);
    EXPECT_EQ(check("tok"), 1);
    clock_.advance(1);
    EXPECT_EQ(check("tok"), 0);
    EXPECT_EQ(check("other"), 0);
}

TEST_F(ServiceClock, StoreKeepsOnlyDigestsOfTokens) {
    login("0123456789abcdef");
    EXPECT_EQ(web::tokenDigest("0123456789abcdef").size(), 64u);
    if (web::test::onPostgres()) {
        // The server's files are not ours to read: the table holds the digest, not the token.
        auto& db = store_->database();
        // Starting at -1 makes the test fail if the read never runs, since 0 is the wanted result
        // for the plain token.
        int tokens = -1;
        int digests = -1;
        db.read([&](web::db::Session& s) {
            tokens = static_cast<int>(
                s.query("SELECT 1 FROM sessions WHERE token_digest = ?", {"0123456789abcdef"})
                    .size());
            digests = static_cast<int>(s.query("SELECT 1 FROM sessions WHERE token_digest = ?",
                                               {web::tokenDigest("0123456789abcdef")})
                                           .size());
        });
        EXPECT_EQ(tokens, 0);
        EXPECT_EQ(digests, 1);
        return;
    }
    // The database file never holds the token itself.
    store_.reset();
    service_.reset();
    std::string all;
    // Reads every file in the directory, so a token left in a side file of the database would be
    // found too.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(all.find("0123456789abcdef"), std::string::npos);
    // Finding the digest proves that the search covered the right data; without it, the missing
    // token would prove nothing.
    EXPECT_NE(all.find(web::tokenDigest("0123456789abcdef")), std::string::npos);
}

}  // namespace

}  // namespace parla::web::test
