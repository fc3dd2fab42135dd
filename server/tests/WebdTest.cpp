// The room server asking the real parla-webd about logins.
#include <gtest/gtest.h>

#include "server/tests/Harness.h"
#include "web/tests/WebdProcess.h"

namespace roomd::test {
namespace {

using nlohmann::json;

constexpr const char* kSecret = "roomd-webd-secret-5a";

TEST(WithWebd, LevelsComeFromTheRoomCheckOfTheWebBackEnd) {
    webtest::WebdProcess webd({std::string("verify-secret = ") + kSecret});
    ASSERT_TRUE(webd.running());
    RoomdProcess roomd;
    ASSERT_TRUE(roomd.start({"verify-url = " + webd.baseUrl() + "/internal/verify",
                             std::string("verify-secret = ") + kSecret}));

    auto check = [&](int gid, const std::string& name) {
        std::string token = webd.login(name, name + "123");
        ASSERT_FALSE(token.empty()) << name;
        auto a =
            webd.postJson("/service/check", {{"GID", gid}, {"TOKEN", token}, {"ROOMID", 1001}});
        ASSERT_EQ(a.json().value("RES", -1), 1) << a.body;
    };
    check(10001, "alice");
    check(10004, "dave");

    struct Case {
        const char* name;
        std::int32_t gid;
        std::int32_t claimed;
        int level;  // -1: refused with REASON 6
    };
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
        auto info = x->login(1001, c.gid, c.claimed, "300;300;300", &ack);
        if (c.level < 0) {
            EXPECT_FALSE(info);
            EXPECT_EQ(ack.reason, 6);
            continue;
        }
        ASSERT_TRUE(info);
        auto own = x->waitFor<proto::MemberJoin>(
            [&](const proto::MemberJoin& j) { return j.sessionId == x->sid(); });
        ASSERT_TRUE(own);
        EXPECT_EQ(own->level, c.level);
        inRoom.push_back(std::move(x));
    }
}

TEST(WithWebd, TheRoomListShowsWhoIsInTheRoom) {
    webtest::WebdProcess webd({std::string("verify-secret = ") + kSecret});
    ASSERT_TRUE(webd.running());
    RoomdProcess roomd;
    ASSERT_TRUE(roomd.start({"verify-url = " + webd.baseUrl() + "/internal/verify",
                             std::string("verify-secret = ") + kSecret, "room-report-ms = 300"}));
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
        ASSERT_TRUE(x->login(1001, gid, 0, "300;300;300")) << name;
        clients.push_back(std::move(x));
    }
    EXPECT_TRUE(waitUntil([&] { return members(1001) == 2; })) << members(1001);
    EXPECT_EQ(members(1002), 0);
    clients.back()->close();
    EXPECT_TRUE(waitUntil([&] { return members(1001) == 1; })) << members(1001);
}

}  // namespace
}  // namespace roomd::test
