/*
 * Checks the lettered room records in three steps: the catalogue of letters, then building and
 * parsing, then the two JSON builders. The JSON tests compare raw text where key order matters and
 * parse the result back where escaping matters. No state passes between the tests.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "room/chat/RoomData.h"

namespace parla::room::chat::test {

namespace {

// Each row is checked in both directions, letter to number and number to letter, so the two
// lookups cannot drift apart.
TEST(RoomData, CatalogueLettersNumbersAndLimits) {
    struct Case {
        char letter;
        int kind;
        std::size_t limit;
    };
    const Case cases[] = {{'A', 1, 512}, {'B', 2, 256}, {'C', 3, 256}, {'F', 4, 512},
                          {'D', 64, 1},  {'Z', 65, 0},  {'E', 66, 1},  {'Y', 67, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        EXPECT_EQ(chat::roomDataKind(c.letter), c.kind);
        EXPECT_EQ(chat::roomDataLetter(c.kind), c.letter);
        EXPECT_EQ(chat::roomDataBodyLimit(c.letter), c.limit);
    }
    // A letter outside the catalogue has kind 0, and building with it yields no record even for an
    // empty body. Lower case is not folded to upper case.
    for (char letter : {'a', 'G', 'X', '\0', '{'}) {
        EXPECT_EQ(chat::roomDataKind(letter), 0) << letter;
        EXPECT_FALSE(chat::buildRoomData(letter, "")) << letter;
    }
}

// A body must be shorter than its letter's limit, which leaves room for the letter: 511 bytes
// after 'A' make 512, while 512 bytes are refused. 'D' with limit 1 therefore takes only an empty
// body, and 'Z' with limit 0 takes none.
TEST(RoomData, BodiesAtTheirLimitAreNotBuilt) {
    EXPECT_EQ(chat::buildRoomData('A', std::string(511, 'x'))->size(), 512u);
    EXPECT_FALSE(chat::buildRoomData('A', std::string(512, 'x')));
    EXPECT_EQ(chat::buildRoomData('B', std::string(255, 'x'))->front(), 'B');
    EXPECT_FALSE(chat::buildRoomData('C', std::string(256, 'x')));
    EXPECT_EQ(*chat::buildRoomData('D', ""), "D");
    EXPECT_FALSE(chat::buildRoomData('E', "x"));
    EXPECT_FALSE(chat::buildRoomData('Z', ""));  // never sent by this client
    // The body is raw bytes; these two are not valid UTF-8 and still come through unchanged.
    EXPECT_EQ(*chat::buildRoomData('Y', "\xbd\xfb"), "Y\xbd\xfb");
}

TEST(RoomData, ParsesKindAndBody) {
    const auto chat = chat::parseRoomData("Ahello");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->kind, chat::kRoomDataChat);
    EXPECT_EQ(chat->body, "hello");
    EXPECT_EQ(chat::parseRoomData("E")->body, "");
    EXPECT_FALSE(chat::parseRoomData(""));
    EXPECT_FALSE(chat::parseRoomData("Qbody"));
}

TEST(RoomData, FlowerBodyEscapesNicknames) {
    const std::string body =
        chat::buildFlowerBody({"小\"明\\", 10001, 8001}, {"</script>\n", 10002, 8002});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that pins the key order.
    EXPECT_EQ(body.rfind("{\"FROMWHO\":{\"NICKNAME\":", 0), 0u);
    const nlohmann::json json = nlohmann::json::parse(body);
    EXPECT_EQ(json["FROMWHO"]["NICKNAME"], "小\"明\\");
    EXPECT_EQ(json["FROMWHO"]["GID"], 10001);
    EXPECT_EQ(json["FROMWHO"]["NICEGID"], 8001);
    EXPECT_EQ(json["SENDWHO"]["NICKNAME"], "</script>\n");
    EXPECT_EQ(json["SENDWHO"]["GID"], 10002);
    EXPECT_EQ(json["SENDWHO"]["NICEGID"], 8002);
}

TEST(RoomData, ArrivalRecordKeepsItsKeyOrderAndEscapes) {
    EXPECT_EQ(chat::buildArrivalRecord(1, 10001, 8001, "alice", 2, 3),
              "{\"TYPE\":1,\"GID\":10001,\"NICEGID\":8001,\"NICKNAME\":\"alice\",\"VIP\":2,"
              "\"TITLE\":3}");
    // The nickname tries to close its string and add a second TYPE. With the quotes escaped it
    // stays one value, and TYPE keeps its 0.
    const nlohmann::json json =
        nlohmann::json::parse(chat::buildArrivalRecord(0, 1, 2, "a\",\"TYPE\":9,\"x\":\"", 0, 0));
    EXPECT_EQ(json["TYPE"], 0);
    EXPECT_EQ(json["NICKNAME"], "a\",\"TYPE\":9,\"x\":\"");
    // Invalid UTF-8 cannot break the record.
    EXPECT_TRUE(nlohmann::json::accept(chat::buildArrivalRecord(1, 1, 1, "\xff\xfe", 0, 0)));
}

}  // namespace

}  // namespace parla::room::chat::test
