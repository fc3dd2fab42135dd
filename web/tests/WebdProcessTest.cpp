// The services of the real parla-webd process, seeded with the demo data.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "WebdProcess.h"
#include "parla/Version.h"
#include "platform/Base64.h"

namespace parla::web::test {

namespace {

using nlohmann::json;

// These ids and the room ids below must match the seeded demo data. The tests also rely on the
// members' levels: Alice 900, Bob 500, Carol 100 and Dave 0, which is why bans by Bob reach Dave
// but not Alice.
constexpr int kAlice = 10001, kBob = 10002, kCarol = 10003, kDave = 10004;
constexpr int kLobbyRoom = 1001, kLiveRoom = 1002;
const std::string kSecret = "test-secret-1234";

// Text fields travel as base64 inside the JSON. A wrong type or a failed decode yields a marker
// text instead of an exception, so a comparison against the expected text fails with a readable
// message and the test goes on.
std::string unb64(const json& value) {
    if (!value.is_string()) {
        return "<not a string>";
    }
    return platform::base64Decode(value.get<std::string>()).value_or("<bad base64>");
}

// GoogleTest builds a new fixture for every test, so each one talks to a process of its own. The
// tests count on that: two of them start from Alice's full balance of 10000, and bans, horns and
// recorded checks from one test must not reach another.
class Webd : public ::testing::Test {
  protected:
    // The secret enables the /internal/ endpoints; a process started without one answers them with
    // 403. The address, port, version and installer given here come back as literals in the tests,
    // so a change here has to be made there too.
    Webd()
        : webd_({"verify-secret = " + kSecret, "room-server-ip = 127.0.0.1",
                 "room-server-port = 9123", "client-version = 2.5.0",
                 "installer-url = http://127.0.0.1/setup/parla-setup.bin"}) {}

    // The start is checked here and not in the constructor because ASSERT_ macros return from the
    // function, which a constructor does not allow. A fatal failure in SetUp also skips the test
    // body, so no test runs against a dead process.
    void SetUp() override { ASSERT_TRUE(webd_.running()) << "parla-webd did not start"; }

    // The demo passwords are the name followed by 123, so "alice" logs in with "alice123". The
    // length is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value; after a failed login the test continues with the bad token.
    std::string token(const char* name) {
        std::string t = webd_.login(name, std::string(name) + "123");
        EXPECT_EQ(t.size(), 64u) << name;
        return t;
    }

    // The address in from matters beyond the request itself: an accepted check is recorded for the
    // member, the room and that address, and verify() later succeeds only when all three agree. A
    // ban also takes the address of the member's last check.
    json check(int gid, const std::string& tok, int room, const std::string& from = "127.0.0.1") {
        return webd_
            .postJson("/service/check", {{"GID", gid}, {"TOKEN", tok}, {"ROOMID", room}}, from)
            .json();
    }

    // As used below, type 4 bans toGid from the room and 65535 reports that gid has left it; 3 and
    // 5 need a sufficient level like 4, while 1 and 2 need only a valid login. Types without a
    // target member pass 0 for toGid.
    json persist(int type, int gid, const std::string& tok, int toGid, int room) {
        return webd_
            .postJson("/service/persist", {{"TYPE", type},
                                           {"GID", gid},
                                           {"TOKEN", tok},
                                           {"TOGID", toGid},
                                           {"OBJ", {{"ID", room}}}})
            .json();
    }

    // The secret is a pointer so that two cases stay apart: nullptr sends no header at all, while
    // a pointer to an empty string sends the header with an empty value.
    web::test::HttpAnswer verify(const json& body, const std::string* secret) {
        std::map<std::string, std::string> headers;
        if (secret != nullptr) {
            headers["X-Parla-Secret"] = *secret;
        }
        return webd_.post("/internal/verify", body.dump(), "127.0.0.1", headers);
    }

    WebdProcess webd_;
};

// What the lobby page's GetClientVersion() answers: the build's version stands in
// for a missing client-version once an installer is offered.
TEST(WebdClientVersion, DefaultsToThisBuildsVersionWithAnInstaller) {
    const std::string installer = "installer-url = http://127.0.0.1/setup/parla-setup.bin";
    // The answer is the version, a semicolon and the installer address. With only a version the
    // semicolon stays, giving "2.5.0;", but with neither setting the answer is wholly empty,
    // without a separator.
    const struct {
        std::vector<std::string> config;
        std::string answer;
    } cases[] = {
        {{installer}, std::string(parla::kVersion) + ";http://127.0.0.1/setup/parla-setup.bin"},
        {{"client-version = 2.5.0", installer}, "2.5.0;http://127.0.0.1/setup/parla-setup.bin"},
        {{"client-version = 2.5.0"}, "2.5.0;"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        WebdProcess webd(c.config, false);
        ASSERT_TRUE(webd.running());
        const auto script = webd.get("/lobby/config.js");
        ASSERT_EQ(script.status, 200);
        // The search text includes the assignment and both quotes so that the whole value is
        // compared. For the last case it is = "";, which only an empty string satisfies; the bare
        // empty answer would be found in any script.
        EXPECT_NE(script.body.find("= \"" + c.answer + "\";"), std::string::npos) << script.body;
    }
}

TEST_F(Webd, CheckAnswersRoomAndUserAttributes) {
    std::string t = token("alice");
    json a = check(kAlice, t, kLobbyRoom);
    // The default of -1 keeps a missing RES apart from 0, which is a proper refusal. The dump
    // shows the HINT or whatever else came back when the assertion fails.
    ASSERT_EQ(a.value("RES", -1), 1) << a.dump();
    const json& room = a["ROOMPARA"];
    EXPECT_EQ(unb64(room["SERVERIP"]), "127.0.0.1");
    EXPECT_EQ(room["SERVERPORT"], 9123);
    EXPECT_EQ(unb64(room["WELCOME"]), "Welcome to the Lobby Room!");
    EXPECT_EQ(unb64(room["SMALLBANNER_URL"]), webd_.baseUrl() + "/pages/smallbanner.html");
    EXPECT_EQ(room["V1"], 300);
    EXPECT_EQ(room["V2"], 300);
    EXPECT_EQ(room["V3"], 300);
    EXPECT_TRUE(room["M_BITRATE"].is_number_integer());
    const json& user = a["USERPARA"];
    EXPECT_EQ(user["LEVELINROOM"], 900);
    EXPECT_EQ(user["ROLE"], 3);
    for (const char* key : {"ICON", "VIP", "BADGE", "TITLE"}) {
        EXPECT_TRUE(user[key].is_number_integer()) << key;
    }

    json live = check(kAlice, t, kLiveRoom);
    ASSERT_EQ(live.value("RES", -1), 1);
    EXPECT_EQ(live["ROOMPARA"]["V1"], 600);
    EXPECT_EQ(live["ROOMPARA"]["V2"], -1);
    EXPECT_EQ(live["ROOMPARA"]["V3"], -1);
    // The same member has role 3 in the lobby room and 4 here, so the role has to be looked up for
    // the room and not for the member alone.
    EXPECT_EQ(live["USERPARA"]["ROLE"], 4);

    // The form-encoded spelling of the same body is accepted too.
    std::string encoded =
        "p=%7B%22GID%22%3A10001%2C%22TOKEN%22%3A%22" + t + "%22%2C%22ROOMID%22%3A1001%7D";
    // Decoded, the field is p={"GID":10001,"TOKEN":"...","ROOMID":1001}, with %7B and %7D as the
    // braces, %22 as the quote, %3A as the colon and %2C as the comma.
    EXPECT_EQ(webd_.post("/service/check", encoded).json().value("RES", -1), 1);
}

TEST_F(Webd, CheckRefusesBadTokensAndUnknownRooms) {
    std::string alice = token("alice");
    std::string bob = token("bob");
    // Each case has one fault. The made-up token has the usual 64 characters, so its length cannot
    // be what refuses it, and the third case pairs a valid token with the wrong member, which
    // shows that a token is bound to its owner.
    struct Case {
        const char* what;
        int gid;
        std::string tok;
        int room;
    } cases[] = {
        {"made-up token", kAlice, std::string(64, 'a'), kLobbyRoom},
        {"empty token", kAlice, "", kLobbyRoom},
        {"another user's token", kBob, alice, kLobbyRoom},
        {"unknown room", kBob, bob, 4242},
    };
    for (const Case& c : cases) {
        auto a = webd_.postJson("/service/check",
                                {{"GID", c.gid}, {"TOKEN", c.tok}, {"ROOMID", c.room}});
        // A refusal is an ordinary answer: status 200, RES 0 and a HINT for the user. Status 400
        // is kept for bodies that cannot be read, as the next test shows.
        EXPECT_EQ(a.status, 200) << c.what;
        json j = a.json();
        EXPECT_EQ(j.value("RES", -1), 0) << c.what;
        EXPECT_FALSE(unb64(j["HINT"]).empty()) << c.what;
        EXPECT_FALSE(j.contains("ROOMPARA")) << c.what;
    }
    // A refused check is not a recorded one.
    auto v = verify({{"GID", kBob}, {"ROOMID", 4242}, {"ADDR", "127.0.0.1"}}, &kSecret);
    EXPECT_EQ(v.json().value("RES", -1), 0);
}

TEST_F(Webd, MalformedBodiesGetBadRequestAndTheServerLivesOn) {
    std::string alice = token("alice");
    // Most of these carry Alice's valid token so that the malformed part is what gets them
    // refused. 4294977297 is 2^32 + 10001: cut to 32 bits it would become Alice's own id and pass
    // with her token. The 20000 open brackets would drive a parser that recurses per level very
    // deep.
    const std::string bodies[] = {
        "",
        "GID=10001",
        "p=",
        "p=[1,2,3]",
        "p={\"GID\":10001,\"TOKEN\":\"" + alice + "\"",                        // cut short
        "p={\"GID\":\"10001\",\"TOKEN\":\"" + alice + "\",\"ROOMID\":1001}",   // GID a text
        "p={\"GID\":4294977297,\"TOKEN\":\"" + alice + "\",\"ROOMID\":1001}",  // beyond 32 bits
        "p={\"GID\":10001,\"TOKEN\":7,\"ROOMID\":1001}",
        "p={\"GID\":10001,\"ROOMID\":1001}",
        "p=%7B%22GID%22%3A1%2",  // broken escape
        "p={\"GID\":10001,\"TOKEN\":\"" + std::string(5000, 'x') + "\",\"ROOMID\":1001}",
        "p=" + std::string(20000, '['),
    };
    for (const std::string& body : bodies) {
        for (const char* path : {"/service/check", "/service/consume", "/service/persist"}) {
            auto a = webd_.post(path, body);
            // Either status is accepted because the long bodies may be turned down for their size
            // before they are parsed. The message shows only the first 80 characters, since one
            // body is over 20000 long.
            EXPECT_TRUE(a.status == 400 || a.status == 413) << path << " " << body.substr(0, 80);
            EXPECT_EQ(a.json().value("RES", -1), 0) << path << " " << body.substr(0, 80);
        }
    }
    // A GET on a POST service counts as an unknown path, yet the answer still has a JSON body with
    // RES 0 that a client can read.
    auto wrongMethod = webd_.get("/service/check");
    EXPECT_EQ(wrongMethod.status, 404);
    EXPECT_EQ(wrongMethod.json().value("RES", -1), 0);
    // The same token still passes after all the bad requests, so none of them ended the process or
    // the session.
    EXPECT_EQ(check(kAlice, alice, kLobbyRoom).value("RES", -1), 1);
}

TEST_F(Webd, BlacklistedUserIsRefusedButOthersFromElsewhereStillEnter) {
    std::string alice = token("alice");
    std::string dave = token("dave");
    std::string carol = token("carol");
    // Dave's last check came from 127.0.0.7; the ban takes the member and that address.
    ASSERT_EQ(check(kDave, dave, kLobbyRoom, "127.0.0.7").value("RES", -1), 1);
    ASSERT_EQ(persist(4, kAlice, alice, kDave, kLobbyRoom).value("RES", -1), 1);

    // The next three checks separate the two halves of the ban: Dave from a clean address fails
    // for who he is, Carol from his old address fails for where she comes from, and Carol from
    // elsewhere gets in.
    EXPECT_EQ(check(kDave, dave, kLobbyRoom, "127.0.0.1").value("RES", -1), 0) << "banned user";
    EXPECT_EQ(check(kCarol, carol, kLobbyRoom, "127.0.0.7").value("RES", -1), 0)
        << "banned address";
    EXPECT_EQ(check(kCarol, carol, kLobbyRoom, "127.0.0.1").value("RES", -1), 1);
    // The blacklist belongs to the room.
    EXPECT_EQ(check(kDave, dave, kLiveRoom, "127.0.0.1").value("RES", -1), 1);
    // The ban also withdraws the check that backed Dave's login.
    auto v = verify({{"GID", kDave}, {"ROOMID", kLobbyRoom}, {"ADDR", "127.0.0.7"}}, &kSecret);
    EXPECT_EQ(v.json().value("RES", -1), 0);
}

TEST_F(Webd, PersistBansNeedLevel500AndAHigherLevelThanTheMember) {
    std::string alice = token("alice");
    std::string bob = token("bob");
    std::string carol = token("carol");
    std::string dave = token("dave");

    // Level 100: refused, no effect.
    EXPECT_EQ(persist(4, kCarol, carol, kDave, kLobbyRoom).value("RES", -1), 0);
    // Each refused ban is followed by a check of its target, because RES 0 alone would not show
    // that the blacklist stayed unchanged.
    EXPECT_EQ(check(kDave, dave, kLobbyRoom).value("RES", -1), 1);
    // Level 500 on a level-900 member: refused.
    EXPECT_EQ(persist(4, kBob, bob, kAlice, kLobbyRoom).value("RES", -1), 0);
    EXPECT_EQ(check(kAlice, alice, kLobbyRoom).value("RES", -1), 1);
    // A wrong token never acts, whatever the level.
    EXPECT_EQ(persist(4, kAlice, bob, kDave, kLobbyRoom).value("RES", -1), 0);
    EXPECT_EQ(check(kDave, dave, kLobbyRoom).value("RES", -1), 1);
    // Level 500 on a level-0 member: banned; the next check is refused.
    EXPECT_EQ(persist(4, kBob, bob, kDave, kLobbyRoom).value("RES", -1), 1);
    EXPECT_EQ(check(kDave, dave, kLobbyRoom).value("RES", -1), 0);

    // Kick and mute are rights-checked the same way; the others need only a login.
    EXPECT_EQ(persist(3, kCarol, carol, kDave, kLiveRoom).value("RES", -1), 0);
    EXPECT_EQ(persist(5, kCarol, carol, kDave, kLiveRoom).value("RES", -1), 0);
    EXPECT_EQ(persist(5, kBob, bob, kCarol, kLiveRoom).value("RES", -1), 1);
    EXPECT_EQ(persist(1, kCarol, carol, 0, kLiveRoom).value("RES", -1), 1);
    EXPECT_EQ(persist(2, kCarol, carol, kDave, kLiveRoom).value("RES", -1), 1);
    EXPECT_EQ(persist(65535, kCarol, carol, 0, kLiveRoom).value("RES", -1), 1);
    // An unknown type is refused even though the login is valid, so new types have to be added
    // explicitly.
    EXPECT_EQ(persist(77, kCarol, carol, 0, kLiveRoom).value("RES", -1), 0);
}

TEST_F(Webd, ConsumeGiftsAgainstTheBalance) {
    std::string alice = token("alice");  // balance 10000
    // Alice pays and Bob receives. The amounts below give the prices: gift 1 costs 10, gift 2
    // costs 100 and gift 3 costs 5000. The token is a parameter so that the bad-token case can
    // share this body.
    auto gift = [&](int id, int count, const std::string& tok) {
        json body = {{"CONSUMETYPE", 30},
                     {"GID", kAlice},
                     {"TOKEN", tok},
                     {"TOGID", kBob},
                     {"OBJ", {{"ID", id}, {"ROOMID", kLobbyRoom}, {"SUM", count}}}};
        return webd_.postJson("/service/consume", body).json();
    };
    json car = gift(3, 1, alice);  // 5000, big gift
    ASSERT_EQ(car.value("RES", -1), 1) << car.dump();
    // PARAM0 tells the size class, B for a big gift and S for a small one, PARAM1 is the text to
    // show and PARAM2 the payer's new balance.
    EXPECT_EQ(unb64(car["PARAM0"]), "B");
    std::string text = unb64(car["PARAM1"]);
    EXPECT_NE(text.find("Alice"), std::string::npos) << text;
    EXPECT_NE(text.find("Bob"), std::string::npos) << text;
    EXPECT_NE(text.find("res://glyphpack.dll/G3.gif"), std::string::npos) << text;
    EXPECT_LT(text.size(), 256u);
    EXPECT_EQ(unb64(car["PARAM2"]), "BALANCE 5000");

    json roses = gift(1, 3, alice);  // 30, small gift
    ASSERT_EQ(roses.value("RES", -1), 1);
    EXPECT_EQ(unb64(roses["PARAM0"]), "S");
    // The spaces around the 3 make it match the count standing alone and not a digit inside a
    // number or a picture name.
    EXPECT_NE(unb64(roses["PARAM1"]).find(" 3 "), std::string::npos);

    // 4970 left: a second car is refused and takes nothing.
    json refused = gift(3, 1, alice);
    EXPECT_EQ(refused.value("RES", -1), 0);
    EXPECT_EQ(unb64(refused["HINT"]), "余额不足");
    json castle = gift(4, 1, alice);
    EXPECT_EQ(castle.value("RES", -1), 0);
    json more = gift(2, 49, alice);  // 4900 still fits
    ASSERT_EQ(more.value("RES", -1), 1);
    // This is the proof that the two refusals took nothing: 10000 - 5000 - 30 = 4970, and 49 gifts
    // at 100 leave 70. Had either refused gift been charged, this one would not fit.
    EXPECT_EQ(unb64(more["PARAM2"]), "BALANCE 70");

    // With 70 left, one gift at 10 is affordable, so the bad token is refused for the token and
    // not for the money. In the last case 2147483647 * 10 wraps to -10 in 32 bits, which would
    // pass a plain balance test and even add credit; a count of -5 would do the same with -50.
    struct Case {
        const char* what;
        int id, count;
        std::string tok;
    } refusals[] = {
        {"bad token", 1, 1, std::string(64, '0')},
        {"unknown gift", 99, 1, alice},
        {"zero count", 1, 0, alice},
        {"negative count", 1, -5, alice},
        {"count overflowing the total", 1, 2147483647, alice},
    };
    for (const Case& c : refusals) {
        json r = gift(c.id, c.count, c.tok);
        EXPECT_EQ(r.value("RES", -1), 0) << c.what;
        EXPECT_FALSE(unb64(r["HINT"]).empty()) << c.what;
    }
}

TEST_F(Webd, HornsAreSoldAndKeptForTheHornPage) {
    std::string carol = token("carol");
    // These bytes are not valid UTF-8, and the JSON library throws when it has to write such a
    // string. That is why the message is base64-encoded in both directions and compared byte for
    // byte at the end.
    std::string message = "\xC4\xE3\xBA\xC3 horn";  // code-page bytes as the client sends them
    auto horn = [&](const std::string& msg, int room) {
        json body = {{"CONSUMETYPE", 10},
                     {"GID", kCarol},
                     {"TOKEN", carol},
                     {"TOGID", 0},
                     {"OBJ", {{"MSG", platform::base64Encode(msg)}, {"ROOMID", room}}}};
        return webd_.postJson("/service/consume", body).json();
    };
    // Room 0 is accepted although no such room is listed, while the unknown room 4242 is refused
    // below, so 0 has to be let through before the room lookup.
    ASSERT_EQ(horn(message, 0).value("RES", -1), 1);
    ASSERT_EQ(horn("second", kLobbyRoom).value("RES", -1), 1);
    EXPECT_EQ(horn("", 0).value("RES", -1), 0);
    EXPECT_EQ(horn(std::string(321, 'x'), 0).value("RES", -1), 0);
    EXPECT_EQ(horn("to nowhere", 4242).value("RES", -1), 0);

    json list = webd_.get("/service/horns").json();
    // Five horns were sent and two are listed: the empty one, the one of 321 bytes and the one for
    // an unknown room were refused and not kept.
    ASSERT_EQ(list["HORNS"].size(), 2u) << list.dump();
    // The newest horn comes first, so the second one sent is at index 0.
    EXPECT_EQ(unb64(list["HORNS"][0]["MSG"]), "second");
    EXPECT_EQ(list["HORNS"][0]["ROOMID"], kLobbyRoom);
    EXPECT_EQ(unb64(list["HORNS"][1]["MSG"]), message);
    EXPECT_EQ(unb64(list["HORNS"][1]["NICKNAME"]), "Carol");
}

TEST_F(Webd, VerifyNeedsTheSecretAndARecentCheck) {
    json body = {{"GID", kAlice}, {"ROOMID", kLobbyRoom}, {"ADDR", "127.0.0.1"}};
    // The wrong secret has the same length as the real one and differs only in its last digit, so
    // a comparison that stops early or looks only at the length would let it through.
    std::string wrong = "test-secret-1235";
    std::string empty;
    EXPECT_EQ(verify(body, nullptr).status, 403);
    EXPECT_EQ(verify(body, &wrong).status, 403);
    EXPECT_EQ(verify(body, &empty).status, 403);

    // With the right secret but no check so far the answer is 200 with RES 0. The room server can
    // thus tell a member without a check from its own wrong secret, which gives 403.
    auto none = verify(body, &kSecret);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.json().value("RES", -1), 0);
    EXPECT_TRUE(none.json()["HINT"].is_string());

    std::string alice = token("alice");
    ASSERT_EQ(check(kAlice, alice, kLobbyRoom).value("RES", -1), 1);
    json ok = verify(body, &kSecret).json();
    EXPECT_EQ(ok.value("RES", -1), 1) << ok.dump();
    EXPECT_EQ(ok["LEVEL"], 900);
    EXPECT_EQ(ok["ROLE"], 3);

    // The check vouches only for that room and that address.
    json otherRoom = {{"GID", kAlice}, {"ROOMID", kLiveRoom}, {"ADDR", "127.0.0.1"}};
    json otherAddr = {{"GID", kAlice}, {"ROOMID", kLobbyRoom}, {"ADDR", "127.0.0.9"}};
    EXPECT_EQ(verify(otherRoom, &kSecret).json().value("RES", -1), 0);
    EXPECT_EQ(verify(otherAddr, &kSecret).json().value("RES", -1), 0);
    // The secret is right here, so the body gets read, and a GID that is text makes it a bad
    // request instead of a refusal.
    EXPECT_EQ(verify({{"GID", "x"}}, &kSecret).status, 400);

    // Leaving the room withdraws it.
    ASSERT_EQ(persist(65535, kAlice, alice, 0, kLobbyRoom).value("RES", -1), 1);
    // The same body succeeded above, so only the leave report in between can have changed the
    // answer.
    EXPECT_EQ(verify(body, &kSecret).json().value("RES", -1), 0);
}

TEST(WebdWithoutSecret, VerifyIsDisabled) {
    WebdProcess webd;
    ASSERT_TRUE(webd.running());
    std::string alice = webd.login("alice", "alice123");
    ASSERT_FALSE(alice.empty());
    // The check is made first so that a matching record exists. The 403 below then has to come
    // from the missing secret and not from a missing check.
    webd.postJson("/service/check", {{"GID", kAlice}, {"TOKEN", alice}, {"ROOMID", kLobbyRoom}});
    json body = {{"GID", kAlice}, {"ROOMID", kLobbyRoom}, {"ADDR", "127.0.0.1"}};
    // The empty value is the important one: an unset secret must not count as equal to an empty
    // header.
    for (std::string secret : {"", "anything"}) {
        auto a =
            webd.post("/internal/verify", body.dump(), "127.0.0.1", {{"X-Parla-Secret", secret}});
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.json().value("RES", -1), 0);
        EXPECT_EQ(webd.post("/internal/rooms", R"({"ROOMS":[]})", "127.0.0.1",
                            {{"X-Parla-Secret", secret}})
                      .status,
                  403);
    }
}

TEST_F(Webd, RoomCountsFromTheRoomServerShowInTheRoomList) {
    // Reads the public room list into a map from room to member count. Comparing the whole map
    // also shows that no extra room has appeared, which a look at single entries would miss.
    auto members = [this] {
        std::map<int, int> out;
        json rooms = webd_.get("/lobby/rooms").json();
        for (const json& r : rooms["ROOMS"]) {
            out[r["ROOMID"].get<int>()] = r.value("MEMBERS", -1);
        }
        return out;
    };
    EXPECT_EQ(members(), (std::map<int, int>{{kLobbyRoom, 0}, {kLiveRoom, 0}}));
    // Room 4242 does not exist. It is sent along to show that the report is still accepted and the
    // unknown entry dropped, not added to the list.
    json report = {
        {"ROOMS", {{{"ROOMID", kLobbyRoom}, {"MEMBERS", 3}}, {{"ROOMID", 4242}, {"MEMBERS", 9}}}}};
    for (const char* secret : {"", "wrong"}) {
        EXPECT_EQ(
            webd_.post("/internal/rooms", report.dump(), "127.0.0.1", {{"X-Parla-Secret", secret}})
                .status,
            403);
    }
    EXPECT_EQ(webd_.post("/internal/rooms", report.dump()).status, 403);
    EXPECT_EQ(members()[kLobbyRoom], 0);

    auto post = [this](const std::string& body) {
        return webd_.post("/internal/rooms", body, "127.0.0.1",
                          {{"X-Parla-Secret", kSecret}, {"Content-Type", "application/json"}});
    };
    ASSERT_EQ(post(report.dump()).status, 200);
    EXPECT_EQ(members(), (std::map<int, int>{{kLobbyRoom, 3}, {kLiveRoom, 0}}));
    // A malformed report changes nothing.
    EXPECT_EQ(post(R"({"ROOMS":[{"ROOMID":1001,"MEMBERS":"5"}]})").status, 400);
    EXPECT_EQ(members()[kLobbyRoom], 3);
    // The largest report is taken in full; a report replaces the previous one.
    json big = {{"ROOMS", json::array()}};
    for (int i = 0; i < 10000; ++i) {
        // Only the first entry names a real room, the live room with 1 member. The others use ids
        // from 2000000001 to 2000009999, which still fit a signed 32-bit integer but match no
        // room.
        big["ROOMS"].push_back(
            {{"ROOMID", i == 0 ? kLiveRoom : 2000000000 + i}, {"MEMBERS", i + 1}});
    }
    ASSERT_EQ(post(big.dump()).status, 200);
    // The lobby room falls from 3 back to 0 because the new report does not mention it: counts are
    // replaced as a set, not merged.
    EXPECT_EQ(members(), (std::map<int, int>{{kLobbyRoom, 0}, {kLiveRoom, 1}}));
}

TEST_F(Webd, LoginRefusesWrongPasswords) {
    // The pairs are a near miss in the last digit, an empty password, an unknown name that follows
    // the demo pattern, and a real password that belongs to another member.
    for (auto [name, password] : {std::pair{"alice", "alice124"}, std::pair{"alice", ""},
                                  std::pair{"nobody", "nobody123"}, std::pair{"bob", "alice123"}}) {
        json j = webd_.postJson("/lobby/login", {{"NAME", name}, {"PASSWORD", password}}).json();
        EXPECT_EQ(j.value("RES", -1), 0) << name << "/" << password;
        EXPECT_FALSE(j.contains("TOKEN"));
    }
    // Every login is a session of its own; older tokens stay valid.
    std::string first = token("bob");
    std::string second = token("bob");
    EXPECT_NE(first, second);
    EXPECT_EQ(check(kBob, first, kLobbyRoom).value("RES", -1), 1);
    EXPECT_EQ(check(kBob, second, kLobbyRoom).value("RES", -1), 1);
}

TEST_F(Webd, LaunchRecordCarriesTheServiceAddresses) {
    std::string bob = token("bob");
    json a = webd_.postJson("/lobby/launch", {{"GID", kBob}, {"TOKEN", bob}, {"ROOMID", kLiveRoom}})
                 .json();
    ASSERT_EQ(a.value("RES", -1), 1) << a.dump();
    const json& r = a["LAUNCH"];
    EXPECT_EQ(r["GID"], kBob);
    EXPECT_EQ(r["NICKGID"], kBob);
    EXPECT_EQ(unb64(r["NICKNAME"]), "Bob");
    EXPECT_EQ(r["TOKEN"], bob);
    EXPECT_EQ(r["ROOMID"], kLiveRoom);
    EXPECT_TRUE(r["SERVERID"].is_number_integer());
    EXPECT_EQ(unb64(r["ROOMNAME"]), "Live Room");
    const std::string base = webd_.baseUrl();
    const std::pair<const char*, const char*> urls[] = {
        {"CHECK_URL", "/service/check"},     {"CONSUME_URL", "/service/consume"},
        {"PERSIST_URL", "/service/persist"}, {"GIFT_URL", "/pages/gift.html"},
        {"BADGE_URL", "/pages/badge.html"},  {"BANNER_URL", "/pages/banner.html"},
        {"HORN_URL", "/pages/horn.html"},    {"PRV_URL", "/pages/prv.html"},
        {"PUB_URL", "/pages/pub.html"},      {"USERDETAIL_URL", "/pages/userdetail.html"},
    };
    for (auto [key, path] : urls) {
        EXPECT_EQ(unb64(r[key]), base + path) << key;
        // Only the pages are fetched. The services take POST, and a GET on them gives 404, as the
        // malformed-body test shows for the check.
        if (std::string(path).starts_with("/pages/")) {
            EXPECT_EQ(webd_.get(path).status, 200) << path;
        }
    }
    // The record works as the room client uses it: its token passes the check.
    json c = check(r["GID"], r["TOKEN"], r["ROOMID"]);
    EXPECT_EQ(c.value("RES", -1), 1);

    EXPECT_EQ(
        webd_.postJson("/lobby/launch", {{"GID", kBob}, {"TOKEN", "x"}, {"ROOMID", kLiveRoom}})
            .json()
            .value("RES", -1),
        0);
}

TEST_F(Webd, LobbyPageAndItsClientVersion) {
    auto page = webd_.get("/pages/lobby.html");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("/lobby/config.js"), std::string::npos);
    EXPECT_NE(page.body.find("lobby.js"), std::string::npos);
    // The scripts are not run here. The tests only look for names in the served text, so renaming
    // one of these functions in a page has to be matched here and in the programs that call it.
    auto code = webd_.get("/pages/lobby.js");
    ASSERT_EQ(code.status, 200);
    for (const char* text : {"function GetClientVersion", "function WindowClose", "\"json::\""}) {
        EXPECT_NE(code.body.find(text), std::string::npos) << text;
    }
    // The script functions the programs call in each page.
    const std::pair<const char*, std::vector<std::string>> pages[] = {
        {"/pages/pub.html",
         {"OutputPublicInfo", "PublicGiftShow", "PublicFreeFlower", "someone_in_out_info"}},
        {"/pages/prv.html", {"OutputPrivateInfo", "PrivateGiftShow"}},
        {"/pages/banner.html", {"vcGetBannerMsg"}},
        {"/pages/smallbanner.html", {"vcNotifyUpdate"}},
        {"/pages/horn.html", {"vcGetHornMsg"}},
        {"/pages/gift.html", {"chooseGift"}},
    };
    for (const auto& [path, functions] : pages) {
        auto p = webd_.get(path);
        ASSERT_EQ(p.status, 200) << path;
        for (const std::string& fn : functions) {
            // The opening bracket after the name keeps a longer name that begins the same way from
            // passing.
            EXPECT_NE(p.body.find("function " + fn + "("), std::string::npos) << path << " " << fn;
        }
    }
    EXPECT_NE(webd_.get("/pages/gift.html").body.find("\"json::\""), std::string::npos);
    auto script = webd_.get("/lobby/config.js");
    ASSERT_EQ(script.status, 200);
    EXPECT_NE(script.body.find("\"2.5.0;http://127.0.0.1/setup/parla-setup.bin\""),
              std::string::npos)
        << script.body;
    // The member page's data: public attributes only.
    json bob = webd_.get("/service/user?gid=10002").json();
    EXPECT_EQ(bob.value("RES", -1), 1);
    EXPECT_EQ(unb64(bob["NICKNAME"]), "Bob");
    EXPECT_FALSE(bob.contains("BALANCE"));
    EXPECT_EQ(webd_.get("/service/user?gid=99").json().value("RES", -1), 0);
    // The whole value has to be a number. A parser that stops at the first other character would
    // read 10002 and answer with Bob's data. An unknown id, in contrast, is well formed and gets
    // RES 0.
    EXPECT_EQ(webd_.get("/service/user?gid=10002x").status, 400);
    EXPECT_EQ(webd_.get("/service/user").status, 400);
    json rooms = webd_.get("/lobby/rooms").json();
    ASSERT_EQ(rooms["ROOMS"].size(), 2u);
    EXPECT_EQ(unb64(rooms["ROOMS"][0]["ROOMNAME"]), "Lobby Room");
    // Nothing outside the pages folder is served (the program sits just above it).
    EXPECT_NE(webd_.get("/pages/../parla-webd").status, 200);
    // %2e%2e is another spelling of the two dots, so the path has to be judged in its decoded
    // form.
    EXPECT_NE(webd_.get("/pages/%2e%2e/parla-webd").status, 200);
}

}  // namespace

namespace {

TEST_F(Webd, ParallelClientsAreServedConsistently) {
    std::string alice = token("alice");
    std::string bob = token("bob");
    constexpr int kThreads = 8, kEach = 10;
    // The workers only count successes and the main thread compares the totals after the joins.
    // The counters are atomic because eight threads raise them.
    std::atomic<int> checked{0}, bought{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable is captured by value because it changes while the thread starts. The
        // rest is captured by reference, which holds because all threads are joined before those
        // variables go out of scope.
        threads.emplace_back([&, t] {
            std::string from = "127.0.1." + std::to_string(t + 1);
            for (int i = 0; i < kEach; ++i) {
                if (check(kBob, bob, kLobbyRoom, from).value("RES", -1) == 1) {
                    ++checked;
                }
                json body = {{"CONSUMETYPE", 30},
                             {"GID", kAlice},
                             {"TOKEN", alice},
                             {"TOGID", kBob},
                             {"OBJ", {{"ID", 1}, {"ROOMID", kLobbyRoom}, {"SUM", 1}}}};
                if (webd_.postJson("/service/consume", body, from).json().value("RES", -1) == 1) {
                    ++bought;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(checked.load(), kThreads * kEach);
    EXPECT_EQ(bought.load(), kThreads * kEach);
    // Every rose was paid for exactly once: 10000 - 80 * 10 left, so 92 cakes fit and a 93rd not.
    json last = webd_
                    .postJson("/service/consume",
                              {{"CONSUMETYPE", 30},
                               {"GID", kAlice},
                               {"TOKEN", alice},
                               {"TOGID", kBob},
                               {"OBJ", {{"ID", 2}, {"ROOMID", kLobbyRoom}, {"SUM", 92}}}})
                    .json();
    // 80 gifts at 10 leave 9200, exactly 92 gifts at 100. If two parallel purchases had read the
    // same balance and one write had been lost, more than 0 would remain here.
    EXPECT_EQ(unb64(last["PARAM2"]), "BALANCE 0");
    // Each client address got its own record.
    for (int t = 0; t < kThreads; ++t) {
        json body = {
            {"GID", kBob}, {"ROOMID", kLobbyRoom}, {"ADDR", "127.0.1." + std::to_string(t + 1)}};
        EXPECT_EQ(verify(body, &kSecret).json().value("RES", -1), 1) << t;
    }
}

}  // namespace

// Behind a load balancer: after SIGTERM the health check fails for the drain while
// requests are still answered; then the back end ends by itself, cleanly.
TEST(WebdStop, TheHealthCheckFailsDuringTheDrainWhileRequestsAreStillAnswered) {
    // The drain has to be long enough for the polling and the two requests after it. The sleeps in
    // the polling loop add up to 500 ms at most, which leaves about a second of the 1500 ms.
    WebdProcess webd({"drain-ms = 1500"});
    ASSERT_TRUE(webd.running());
    EXPECT_EQ(webd.get("/health").status, 200);
    ASSERT_EQ(::kill(webd.pid(), SIGTERM), 0);
    int health = 200;
    // The signal is handled asynchronously, so the first answers may still be 200. The loop ends
    // at the first other status, and the expectation after it requires that to be 503.
    for (int i = 0; i < 100 && health == 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        health = webd.get("/health").status;
    }
    EXPECT_EQ(health, 503);
    EXPECT_EQ(webd.get("/lobby/rooms").status, 200);
    EXPECT_FALSE(webd.login("alice", "alice123").empty());
    // Ended (not reaped: stop() below checks its status) within the drain and a margin.
    siginfo_t info{};
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        // With WNOHANG, waitid also returns 0 when the child is still running, so the return value
        // alone does not mean it has ended. The pid is cleared before each call and a match shows
        // that the structure was really filled in.
        info.si_pid = 0;
        // WNOWAIT leaves the ended child waitable. Without it this call would collect the exit
        // status and stop() would find nothing left to check.
        ended = ::waitid(P_PID, static_cast<id_t>(webd.pid()), &info,
                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == webd.pid();
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(ended) << "the back end did not stop after its drain";
    webd.stop();
}

}  // namespace parla::web::test
