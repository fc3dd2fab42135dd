/*
 * Checks how a posted body becomes a JSON object and how typed fields are then read from it. A
 * table of bodies goes through the parser, which must give either an object or an error text. The
 * readers are then tried on one object with values at and past their limits, where a refusal is an
 * empty optional or a null pointer, not an exception.
 */
#include <gtest/gtest.h>

#include "web/src/RequestBody.h"

namespace parla::web::test {

namespace {

using nlohmann::json;
using web::parseRequestBody;

TEST(RequestBody, AcceptsRawAndPercentEncodedJsonObjects) {
    struct Case {
        std::string body;
        bool bare;
        bool ok;
    } cases[] = {
        {"p={\"GID\":1}", false, true},
        {"p= {\"GID\":1} ", false, true},
        {"p=%7B%22GID%22%3A1%7D", false, true},
        {"p=%7b%22GID%22:+1%7d", false, true},   // "+" is a blank in a form value
        {"p={\"T\":\"a+b/c==\"}", false, true},  // Base64 kept as it is when raw
        {"{\"GID\":1}", false, false},
        {"{\"GID\":1}", true, true},
        {"p=", false, false},
        {"p=null", false, false},
        {"p=\"text\"", false, false},
        {"p=[{}]", false, false},
        {"p={\"GID\":1}junk", false, false},
        {"p=%7B%22GID%22%3A1%7", false, false},
        {"p=%ZZ", false, false},
        {"q={\"GID\":1}", false, false},
        {"p=" + std::string(web::kMaxBodyBytes, ' ') + "{}", false, false},
    };
    // The last body is two bytes of prefix, kMaxBodyBytes blanks and "{}", so it is 4 bytes over
    // the limit although its JSON is valid.
    for (const Case& c : cases) {
        auto parsed = parseRequestBody(c.body, c.bare);
        EXPECT_EQ(parsed.ok(), c.ok) << c.body.substr(0, 60);
        if (parsed.ok()) {
            EXPECT_TRUE(parsed.object.is_object());
        } else {
            EXPECT_FALSE(parsed.error.empty());
        }
    }
    // In a raw body "+" must survive, or Base64 tokens would be damaged; in a percent-encoded one
    // it turns into a blank.
    auto plus = parseRequestBody("p={\"T\":\"a+b/c==\"}");
    EXPECT_EQ(plus.object["T"], "a+b/c==");
}

TEST(RequestBody, ReadersCheckTypeAndRange) {
    json o = json::parse(R"({"i":7,"neg":-2147483648,"big":2147483648,"huge":18446744073709551615,
                             "f":1.5,"s":"7","t":"hello","o":{"x":1},"b":true})");
    EXPECT_EQ(web::readInt32(o, "i"), 7);
    EXPECT_EQ(web::readInt32(o, "neg"), INT32_MIN);
    // 2147483648 is one more than an int32 holds. The next value, the largest unsigned 64-bit
    // number, would become -1 if it were simply narrowed.
    EXPECT_EQ(web::readInt32(o, "big"), std::nullopt);
    EXPECT_EQ(web::readInt32(o, "huge"), std::nullopt);
    EXPECT_EQ(web::readInt32(o, "f"), std::nullopt);
    EXPECT_EQ(web::readInt32(o, "s"), std::nullopt);
    EXPECT_EQ(web::readInt32(o, "b"), std::nullopt);
    EXPECT_EQ(web::readInt32(o, "missing"), std::nullopt);
    // The limit is inclusive: "hello" has 5 characters and passes at 5, not at 4.
    EXPECT_EQ(web::readText(o, "t", 5), "hello");
    EXPECT_EQ(web::readText(o, "t", 4), std::nullopt);
    EXPECT_EQ(web::readText(o, "i", 10), std::nullopt);
    EXPECT_NE(web::readObject(o, "o"), nullptr);
    EXPECT_EQ(web::readObject(o, "t"), nullptr);
    EXPECT_EQ(web::readInt32(json::array({1}), "i"), std::nullopt);
}

}  // namespace

}  // namespace parla::web::test
