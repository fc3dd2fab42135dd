/*
 * Covers the text handling around joining a room: parsing the launch record, building the check
 * request from it, parsing the check answer and blanking the token in text. validRecord and
 * validAnswer supply complete input; the tests alter it, dump it to a string and hand that to the
 * parser. A refused input gives an empty result, not a partly filled one. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/Base64.h"
#include "room/app/LaunchParameters.h"

namespace parla::room::test {

namespace {

using nlohmann::json;

// Texts are Base64 and numbers are plain integers, but TOKEN goes in as it is. No two fields hold
// the same value, so a parser that mixed up two keys would fail the field-by-field test. EXTRA is
// an unknown key, which must not cause a refusal.
json validRecord() {
    const auto b = [](const char* s) { return platform::base64Encode(s); };
    return json{{"GID", 10001},
                {"NICKGID", 20001},
                {"NICKNAME", b("\xE5\xB0\x8F\xE7\x88\xB1")},  // "小爱"
                {"TOKEN", "tok-3f9a"},
                {"CHECK_URL", b("http://127.0.0.1:8080/check")},
                {"BADGE_URL", b("http://h/badge")},
                {"GIFT_URL", b("http://h/gift")},
                {"CONSUME_URL", b("http://h/consume")},
                {"PERSIST_URL", b("http://h/persist")},
                {"BANNER_URL", b("http://h/banner")},
                {"HORN_URL", b("http://h/horn")},
                {"PRV_URL", b("http://h/prv")},
                {"PUB_URL", b("http://h/pub")},
                {"USERDETAIL_URL", b("http://h/detail")},
                {"SERVERID", 7},
                {"ROOMID", 1001},
                {"ROOMNAME", b("Lobby Room")},
                {"EXTRA", "ignored"}};
}

TEST(LaunchParameters, ReadsEveryFieldInOrder) {
    const auto lp = room::parseLaunchParameters(validRecord().dump());
    ASSERT_TRUE(lp);
    EXPECT_EQ(lp->gid, 10001);
    EXPECT_EQ(lp->nickGid, 20001);
    EXPECT_EQ(lp->nickName, "\xE5\xB0\x8F\xE7\x88\xB1");
    EXPECT_EQ(lp->token, "tok-3f9a");
    EXPECT_EQ(lp->checkUrl, "http://127.0.0.1:8080/check");
    EXPECT_EQ(lp->badgeUrl, "http://h/badge");
    EXPECT_EQ(lp->giftUrl, "http://h/gift");
    EXPECT_EQ(lp->consumeUrl, "http://h/consume");
    EXPECT_EQ(lp->persistUrl, "http://h/persist");
    EXPECT_EQ(lp->bannerUrl, "http://h/banner");
    EXPECT_EQ(lp->hornUrl, "http://h/horn");
    EXPECT_EQ(lp->prvUrl, "http://h/prv");
    EXPECT_EQ(lp->pubUrl, "http://h/pub");
    EXPECT_EQ(lp->userDetailUrl, "http://h/detail");
    EXPECT_EQ(lp->serverId, 7);
    EXPECT_EQ(lp->roomId, 1001);
    EXPECT_EQ(lp->roomName, "Lobby Room");
}

TEST(LaunchParameters, FallbacksLimitsAndRefusals) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        bool ok;
        // Runs only when parsing succeeded, so refused cases pass none.
        std::function<void(const room::LaunchParameters&)> check;
    };
    // A real do-nothing function rather than an empty std::function, which would throw when called
    // if a record that should be refused were accepted.
    const auto none = [](const room::LaunchParameters&) {};
    // NICKGID falls back to GID's 10001 when it is absent or mistyped, while a mistyped GID or
    // ROOMID refuses the record. Integers keep their low 32 bits, so sixty-four one bits read as
    // -1. A text may have 511 decoded bytes; with 512 the record is refused, not shortened.
    const Case cases[] = {
        {"NICKGID not an integer", [](json& j) { j["NICKGID"] = "x"; }, true,
         [](const auto& lp) { EXPECT_EQ(lp.nickGid, 10001); }},
        {"NICKGID absent", [](json& j) { j.erase("NICKGID"); }, true,
         [](const auto& lp) { EXPECT_EQ(lp.nickGid, 10001); }},
        {"low 32 bits",
         [](json& j) {
             // 0x100000005 is 2^32 + 5, so its low 32 bits are 5.
             j["ROOMID"] = 0x100000005LL;
             j["GID"] = -1;
         },
         true,
         [](const auto& lp) {
             EXPECT_EQ(lp.roomId, 5);
             EXPECT_EQ(lp.gid, -1);
         }},
        {"unsigned beyond int64", [](json& j) { j["SERVERID"] = 0xFFFFFFFFFFFFFFFFULL; }, true,
         [](const auto& lp) { EXPECT_EQ(lp.serverId, -1); }},
        {"511 bytes fit",
         [](json& j) { j["NICKNAME"] = platform::base64Encode(std::string(511, 'n')); }, true,
         [](const auto& lp) { EXPECT_EQ(lp.nickName.size(), 511u); }},
        {"512 bytes do not",
         [](json& j) { j["NICKNAME"] = platform::base64Encode(std::string(512, 'n')); }, false,
         none},
        {"zero byte ends the text",
         [](json& j) { j["ROOMNAME"] = platform::base64Encode(std::string("ab\0cd", 5)); }, true,
         [](const auto& lp) { EXPECT_EQ(lp.roomName, "ab"); }},
        {"invalid UTF-8 replaced",
         [](json& j) {
             // The string is split because a hex escape takes in every hex digit after it, and b
             // is one. Encoding keeps the stray byte out of the JSON text, where dump() would
             // throw on it.
             j["ROOMNAME"] = platform::base64Encode(
                 "a\xFF"
                 "b");
         },
         true,
         [](const auto& lp) {
             // EF BF BD is U+FFFD in UTF-8: the one bad byte becomes one replacement character and
             // its neighbours stay.
             EXPECT_EQ(lp.roomName,
                       "a\xEF\xBF\xBD"
                       "b");
         }},
        {"TOKEN is not decoded", [](json& j) { j["TOKEN"] = "Zm9v"; }, true,
         [](const auto& lp) { EXPECT_EQ(lp.token, "Zm9v"); }},
        {"bad Base64", [](json& j) { j["CHECK_URL"] = "not base64!"; }, false, none},
        {"GID missing", [](json& j) { j.erase("GID"); }, false, none},
        {"GID a float", [](json& j) { j["GID"] = 1.5; }, false, none},
        {"ROOMID a string", [](json& j) { j["ROOMID"] = "1001"; }, false, none},
        {"TOKEN a number", [](json& j) { j["TOKEN"] = 5; }, false, none},
        {"ROOMNAME missing", [](json& j) { j.erase("ROOMNAME"); }, false, none},
        {"keys are case-sensitive",
         [](json& j) {
             // Copied before the erase, because reading j["GID"] afterwards would insert a null
             // under that key.
             j["gid"] = j["GID"];
             j.erase("GID");
         },
         false, none},
    };
    for (const auto& c : cases) {
        json j = validRecord();
        c.change(j);
        const auto lp = room::parseLaunchParameters(j.dump());
        EXPECT_EQ(lp.has_value(), c.ok) << c.what;
        if (lp) {
            c.check(*lp);
        }
    }
    // The text must be one complete JSON object: other JSON values, cut-off text and a second
    // object after the first are refused.
    for (const char* text : {"", "[1,2]", "\"text\"", "{\"GID\":", "null", "{} {}"}) {
        EXPECT_FALSE(room::parseLaunchParameters(text)) << text;
    }
}

TEST(LaunchParameters, RoomCheckBodyEscapesTheToken) {
    room::LaunchParameters lp;
    lp.gid = 10001;
    lp.roomId = 1001;
    lp.token = "abc";
    EXPECT_EQ(room::buildRoomCheckBody(lp), R"(p={"GID":10001,"TOKEN":"abc","ROOMID":1001})");
    // A token cannot add members to what the check service reads.
    lp.token = R"(x","GID":1,"Y":"\)";
    // Pasted in unescaped, this token would close its string early, add a second GID and a Y, and
    // its final backslash would escape the closing quote.
    const std::string body = room::buildRoomCheckBody(lp);
    // Skips the two characters "p=" to reach the JSON.
    const json j = json::parse(body.substr(2));
    EXPECT_EQ(j.size(), 3u);
    EXPECT_EQ(j["GID"], 10001);
    EXPECT_EQ(j["TOKEN"], lp.token);
}

json validAnswer() {
    const auto b = [](const char* s) { return platform::base64Encode(s); };
    return json{
        {"RES", 1},
        {"ROOMPARA",
         {{"SERVERIP", b("127.0.0.1")},
          {"SERVERPORT", 9100},
          {"WELCOME", b("\xE6\xAC\xA2\xE8\xBF\x8E")},
          {"SMALLBANNER_URL", b("http://h/small")},
          {"V1", 300},
          {"V2", -1},
          {"V3", -1},
          {"M_BITRATE", 256}}},
        {"USERPARA",
         {{"ICON", 1}, {"VIP", 2}, {"BADGE", 3}, {"LEVELINROOM", 900}, {"TITLE", 4}, {"ROLE", 5}}}};
}

TEST(RoomCheckAnswer, ReadsRoomAndUserRecords) {
    const auto a = room::parseRoomCheckAnswer(validAnswer().dump());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->room.serverIp, "127.0.0.1");
    EXPECT_EQ(a->room.serverPort, 9100);
    EXPECT_EQ(a->room.welcome, "\xE6\xAC\xA2\xE8\xBF\x8E");
    EXPECT_EQ(a->room.smallBannerUrl, "http://h/small");
    // validAnswer sets nothing for this field: it stays empty and does not lead to a refusal.
    EXPECT_EQ(a->room.reserved1, "");
    EXPECT_EQ(a->room.v1, 300);
    EXPECT_EQ(a->room.v2, -1);
    EXPECT_EQ(a->room.v3, -1);
    EXPECT_EQ(a->room.mBitrate, 256);
    EXPECT_EQ(a->user.icon, 1);
    EXPECT_EQ(a->user.vip, 2);
    EXPECT_EQ(a->user.badge, 3);
    EXPECT_EQ(a->user.levelInRoom, 900);
    EXPECT_EQ(a->user.title, 4);
    EXPECT_EQ(a->user.role, 5);
}

// A mistyped or missing ROLE reads as 0, while a mistyped LEVELINROOM in the same record refuses
// the answer.
TEST(RoomCheckAnswer, RoleFallbackAndRefusals) {
    json j = validAnswer();
    j["USERPARA"]["ROLE"] = "owner";
    auto a = room::parseRoomCheckAnswer(j.dump());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->user.role, 0);
    j["USERPARA"].erase("ROLE");
    a = room::parseRoomCheckAnswer(j.dump());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->user.role, 0);

    const std::function<void(json&)> bad[] = {
        [](json& v) { v["RES"] = 0; },
        [](json& v) { v["RES"] = "1"; },
        [](json& v) { v.erase("ROOMPARA"); },
        [](json& v) { v["USERPARA"] = json::array(); },
        [](json& v) { v["ROOMPARA"].erase("M_BITRATE"); },
        [](json& v) { v["ROOMPARA"]["SERVERIP"] = "%%%"; },
        [](json& v) { v["USERPARA"]["LEVELINROOM"] = "900"; },
    };
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        json v = validAnswer();
        bad[i](v);
        EXPECT_FALSE(room::parseRoomCheckAnswer(v.dump())) << i;
    }
    // PostForm reports success for a 404 page too, so such a page can reach this parser and has to
    // be refused.
    EXPECT_FALSE(room::parseRoomCheckAnswer("<html>404</html>"));
    EXPECT_FALSE(room::parseRoomCheckAnswer(""));
}

TEST(RedactToken, LeavesOutEveryTokenValue) {
    struct Case {
        const char* text;
        // Blanked wherever it occurs, in or outside JSON; when empty, only the values of TOKEN
        // members are removed.
        const char* token;
        const char* redacted;
    };
    const Case cases[] = {
        {R"({"GID":1,"TOKEN":"s3cr3t","ROOMID":2})", "s3cr3t",
         R"({"GID":1,"TOKEN":"","ROOMID":2})"},
        {R"({"TOKEN" : "a\"b", "X":1})", "", R"({"TOKEN" : "", "X":1})"},
        {R"({"TOK\u0045N":"s3cr3t"})", "", R"({"TOK\u0045N":""})"},
        {R"({"TOKEN":"s3cr3t","TOKEN":"again"})", "", R"({"TOKEN":"","TOKEN":""})"},
        {R"({"TOKEN":12345,"GID":1})", "", R"({"TOKEN":)"},
        {R"({"TOKEN":"unterminated)", "", R"({"TOKEN":)"},
        {R"({"ECHO":"xs3cr3tx","TOKEN":"s3cr3t"})", "s3cr3t", R"({"ECHO":"xx","TOKEN":""})"},
        {R"(not json s3cr3t "TOKEN")", "s3cr3t", R"(not json  "TOKEN")"},
        {R"({"X":"TOKEN","Y":"keep"})", "", R"({"X":"TOKEN","Y":"keep"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(room::redactToken(c.text, c.token), c.redacted) << c.text;
    }
    EXPECT_EQ(room::tokenOf(R"({"TOKEN":"abc"})"), "abc");
    EXPECT_EQ(room::tokenOf(R"({"TOKEN":1})"), "");
    EXPECT_EQ(room::tokenOf("junk"), "");
}

}  // namespace

}  // namespace parla::room::test
