/*
 * Pins what the three link parsers accept: a member id, a dialog description and a JSON payload.
 * Each returns an optional, so a malformed link is told apart from a valid zero or empty value.
 */
#include <gtest/gtest.h>

#include "room/chat/ChatLinks.h"

namespace parla::room::chat::test {

namespace {

TEST(ChatLinks, HumanLinks) {
    struct Case {
        const char* url;
        std::optional<std::int32_t> gid;
    };
    const Case cases[] = {
        {"file:///pages/pub.html#human::10001", 10001},
        {"x#human::42abc", 42},
        {"http://127.0.0.1:8080/pub.html#human::0", 0},
        {"#human::5", std::nullopt},  // the marker must come after the first character
        {"x#human::", std::nullopt},
        {"x#human::abc", std::nullopt},
        {"x#human::99999999999", std::nullopt},
        {"http://127.0.0.1/pub.html", std::nullopt},
    };
    // Digits are read up to the first other character, so 42abc gives 42, while 99999999999
    // exceeds the 32-bit maximum of 2147483647 and gives nothing.
    for (const Case& c : cases) {
        EXPECT_EQ(chat::parseHumanLink(c.url), c.gid) << c.url;
    }
}

TEST(ChatLinks, DialogLinks) {
    const auto ok = chat::parseDialogLink(
        "http://127.0.0.1/small.html#dlg::{\"URL\":\"http://127.0.0.1/me\",\"W\":400,\"H\":300}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->url, "http://127.0.0.1/me");
    EXPECT_EQ(ok->width, 400);
    EXPECT_EQ(ok->height, 300);
    // Between them these show that each key must be present with its exact type, that a size of 0
    // or 100000 is out of range, and that the marker may not start the link.
    for (const char* bad : {
             "x#dlg::",
             "x#dlg::not json",
             "x#dlg::[1,2]",
             "x#dlg::{\"URL\":\"u\",\"W\":400}",
             "x#dlg::{\"URL\":5,\"W\":400,\"H\":300}",
             "x#dlg::{\"URL\":\"u\",\"W\":\"400\",\"H\":300}",
             "x#dlg::{\"URL\":\"u\",\"W\":0,\"H\":300}",
             "x#dlg::{\"URL\":\"u\",\"W\":400,\"H\":100000}",
             "#dlg::{\"URL\":\"u\",\"W\":400,\"H\":300}",
         }) {
        EXPECT_FALSE(chat::parseDialogLink(bad)) << bad;
    }
}

TEST(ChatLinks, JsonLinks) {
    // Unlike the two marker forms, this prefix must stand at the very start, and what follows is
    // returned unparsed.
    EXPECT_EQ(chat::parseJsonLink("json::{\"RES\":1}"), "{\"RES\":1}");
    EXPECT_EQ(chat::parseJsonLink("json::"), "");
    EXPECT_FALSE(chat::parseJsonLink("xjson::{}"));
    EXPECT_FALSE(chat::parseJsonLink("json:{}"));
}

}  // namespace

}  // namespace parla::room::chat::test
