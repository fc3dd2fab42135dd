/*
 * Checks conversion between UTF-8 and the current code page, UTF-8 validation and repair, and
 * conversion to and from UTF-16. The code page is shared state that outlives a test: the first
 * tests rely on GBK, so the one that changes it must put GBK back.
 */
#include <gtest/gtest.h>

#include "platform/CodePage.h"

namespace parla::platform::test {

namespace {

// "房间" in UTF-8 and in GBK.
constexpr const char* kRoomUtf8 = "\xE6\x88\xBF\xE9\x97\xB4";
constexpr const char* kRoomGbk = "\xB7\xBF\xBC\xE4";

TEST(CodePage, DefaultIsGbkAndConvertsBothWays) {
    EXPECT_EQ(platform::codePage(), "GBK");
    EXPECT_EQ(platform::utf8ToCodePage(std::string("A") + kRoomUtf8 + "1"),
              std::string("A") + kRoomGbk + "1");
    EXPECT_EQ(platform::codePageToUtf8(kRoomGbk), kRoomUtf8);
    EXPECT_EQ(platform::utf8ToCodePage(""), "");
}

// The emoji's four bytes give one "?", not four. The literal is split because "b" and "c" are hex
// digits and would otherwise join the \x80 before them.
TEST(CodePage, UnconvertibleAndInvalidInputIsReplaced) {
    // An emoji has no GBK form; a lone continuation byte is not UTF-8.
    EXPECT_EQ(platform::utf8ToCodePage("a\xF0\x9F\x98\x80"
                                       "b\x80"
                                       "c"),
              "a?b?c");
    // A GBK lead byte without its trail byte at the end.
    EXPECT_EQ(platform::codePageToUtf8("x\xB7"), "x\xEF\xBF\xBD");
}

TEST(CodePage, SettingTheCodePage) {
    EXPECT_FALSE(platform::setCodePage("NO-SUCH-CODE-PAGE"));
    // A refused name leaves the current code page in force.
    EXPECT_EQ(platform::codePage(), "GBK");
    ASSERT_TRUE(platform::setCodePage("ISO-8859-1"));
    // The same character is two bytes in UTF-8 and one in ISO-8859-1, so this shows that the new
    // page is really used.
    EXPECT_EQ(platform::utf8ToCodePage("\xC3\xA9"), "\xE9");
    EXPECT_EQ(platform::codePageToUtf8("\xE9"), "\xC3\xA9");
    ASSERT_TRUE(platform::setCodePage("GBK"));
}

TEST(CodePage, Utf8Validation) {
    struct Case {
        const char* bytes;
        bool valid;
        const char* sanitized;
    };
    // Repair puts one U+FFFD (EF BF BD) in place of each rejected byte, not of each sequence: the
    // two truncated bytes give two, the three surrogate bytes three.
    const Case cases[] = {
        {"plain", true, "plain"},
        {"\xE6\x88\xBF", true, "\xE6\x88\xBF"},
        {"\xE6\x88", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", false,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::isValidUtf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(platform::sanitizeUtf8(c.bytes), c.sanitized) << c.bytes;
    }
}

}  // namespace

namespace {

TEST(CodePage, Utf16BothWays) {
    const std::string utf8 = std::string("Cam ") + kRoomUtf8 + " \xF0\x9F\x98\x80";
    // The emoji lies beyond U+FFFF, so it takes a surrogate pair in UTF-16 and four bytes in
    // UTF-8.
    const std::u16string utf16 = u"Cam \u623F\u95F4 \U0001F600";
    EXPECT_EQ(platform::utf8ToUtf16(utf8), utf16);
    EXPECT_EQ(platform::utf16ToUtf8(utf16), utf8);
    EXPECT_EQ(platform::utf8ToUtf16("a\x80z"), u"a\uFFFDz");
    EXPECT_EQ(platform::utf16ToUtf8(std::u16string(u"a") + char16_t(0xD800) + u"z"),
              "a\xEF\xBF\xBDz");
    EXPECT_EQ(platform::utf8ToUtf16(""), u"");
}

}  // namespace

}  // namespace parla::platform::test
