/*
 * Checks how the chat body is built from the rich text of the input box. buildChatHtml takes RTF
 * and a callback that maps a picture's position to its emoticon number, and returns the HTML with
 * a status. replacePictures and removeEmptyFonts are also called directly, which pins picture
 * numbering and font clean-up apart from the whole bodies. Expected strings are compared byte for
 * byte, blanks and line ends included.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "room/chat/ChatHtml.h"

namespace parla::room::chat::test {

namespace {

using chat::ChatHtml;

// These values decide kFont: \fs30 counts half points and so becomes 15pt, \cf1 picks the black
// entry, and the escapes \'cb\'ce become the bytes CB CE of the font name. Change one string and
// the other must follow.
const std::string kHeader =
    "{\\rtf1\\ansi\\ansicpg936\\deff0{\\fonttbl{\\f0\\fnil\\fcharset134 \\'cb\\'ce;}}\r\n"
    "{\\colortbl ;\\red0\\green0\\blue0;}\r\n\\viewkind4\\uc1\\pard\\cf1\\f0\\fs30 ";
const std::string kFont =
    "<font color = \"#000000\" style = \"font-size: 15pt; font-family:\xcb\xce;\">";

// A picture group as the chat input writes it for an emoticon.
const std::string kPicture = "{\\pict\\wmetafile8\\picw660\\pich660 0100090000}";

chat::ObjectValue objects(std::vector<int> values) {
    // values is captured by copy because the returned function is called after the parameter is
    // gone. A position outside the list gives nullopt, so an empty list means that no picture has
    // an object.
    return [values](int k) -> std::optional<int> {
        if (k < 0 || static_cast<std::size_t>(k) >= values.size()) {
            return std::nullopt;
        }
        return values[static_cast<std::size_t>(k)];
    };
}

TEST(ChatHtml, BuildsTheChatBody) {
    struct Case {
        const char* what;
        std::string rtf;
        std::vector<int> objects;
        ChatHtml::Status status;
        std::string html;
    };
    const Case cases[] = {
        {"plain line: empty fonts and paragraphs removed",
         kHeader + "hello\\par\r\n}\r\n",
         {},
         ChatHtml::kOk,
         "    \r\n\r\n" + kFont + "hello\r\n\r\n</font>"},
        {"typed angle brackets are escaped",
         kHeader + "a<b>c\\par\r\n}",
         {},
         ChatHtml::kOk,
         "    \r\n\r\n" + kFont + "a&lt;b&gt;c\r\n\r\n</font>"},
        {"two emoticons and no text",
         kHeader + kPicture + kPicture + "\\par\r\n}",
         {5, 12},
         ChatHtml::kOk,
         "    \r\n\r\n" + kFont +
             " <img src=res://glyphpack.dll/G5.gif> <img src=res://glyphpack.dll/G12.gif>"
             "\r\n\r\n</font>"},
        {"a picture without its object is dropped",
         kHeader + "x" + kPicture + "\\par\r\n}",
         {},
         ChatHtml::kOk,
         "    \r\n\r\n" + kFont + "x\r\n\r\n</font>"},
        {"an aligned p before a closing font stays: only empty font elements go",
         kHeader + "\\par\\qc x}",
         {},
         ChatHtml::kOk,
         "    \r\n\r\n" + kFont + "<p align = \"center\"></font>" + kFont + "x\r\n</font>"},
        {"rejected rich text gives nothing", "{\\rtf1 x", {}, ChatHtml::kEmpty, ""},
        // The body is four blanks, the text, CR LF and "</font>": 13 bytes around the text.
        {"511 bytes are sent",
         "{\\rtf1 " + std::string(498, 'x') + "}",
         {},
         ChatHtml::kOk,
         "    " + std::string(498, 'x') + "\r\n</font>"},
        {"512 bytes are too long",
         "{\\rtf1 " + std::string(499, 'x') + "}",
         {},
         ChatHtml::kTooLong,
         "    " + std::string(499, 'x') + "\r\n</font>"},
    };
    for (const Case& c : cases) {
        const ChatHtml result = chat::buildChatHtml(c.rtf, objects(c.objects));
        // Status and body are checked apart because they do not move together: at 512 bytes the
        // status is kTooLong but the full body is still returned, while rejected rich text gives
        // kEmpty and an empty string.
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.html, c.html) << c.what;
    }
}

TEST(ChatHtml, ReplacesPicturesInObjectOrder) {
    std::vector<int> asked;
    const auto record = [&](int k) -> std::optional<int> {
        asked.push_back(k);
        // Position 1 has no object. Its picture vanishes, yet the count moves on, so the third
        // picture asks for 2 and becomes G42, not G41.
        return k == 1 ? std::nullopt : std::optional<int>(k + 40);
    };
    EXPECT_EQ(chat::replacePictures("a" + kPicture + "b" + kPicture + "c" + kPicture + "d", record),
              "a <img src=res://glyphpack.dll/G40.gif>bc <img src=res://glyphpack.dll/G42.gif>d");
    // Compare this before the next call, which shares the recorder and could add to the list.
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
    // An unterminated group stays; the converter then rejects the text.
    EXPECT_EQ(chat::replacePictures("a{\\pict\\wmetafile8 00", record), "a{\\pict\\wmetafile8 00");
}

TEST(ChatHtml, RemovesEmptyFontElements) {
    const std::map<std::string, std::string> cases = {
        {"<font a></font>x", "x"},
        {"x<font a>y</font>", "x<font a>y</font>"},
        {"<font a><font b></font></font>z", "z"},  // removing one can empty the one around it
        {"<b><font a></font></b>", "<b></b>"},
        {"></font>", "></font>"},  // no "<" before the match: left alone
        {"a></font>", "a></font>"},
        // Only empty font elements go: any other tag before "</font>" is content and stays.
        {"<x>y></font>", "<x>y></font>"},
        {"<b></font>x", "<b></font>x"},
        {"<b>x</b></font>", "<b>x</b></font>"},
        {"x <img src=res://glyphpack.dll/G5.gif></font>",
         "x <img src=res://glyphpack.dll/G5.gif></font>"},
        {"<font a>x</b><font b></font>", "<font a>x</b>"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(chat::removeEmptyFonts(in), out) << in;
    }
}

// Many empty font elements are removed in one pass, not by searching from the start each time.
TEST(ChatHtml, LargeInputsStayLinear) {
    std::string rtf = "{\\rtf1 ";
    for (int i = 0; i < 100000; ++i) {
        rtf += "\\f0";
    }
    rtf += " x}";
    // The 100000 font switches are 300000 characters with no text between them, and they must
    // collapse to one font element. The callback can be null here because the text has no picture.
    // With no font table or size in the RTF, Arial at 10pt is expected.
    const ChatHtml result = chat::buildChatHtml(rtf, nullptr);
    EXPECT_EQ(result.status, ChatHtml::kOk);
    EXPECT_EQ(result.html,
              "    <font color = \"#000000\" style = \"font-size: 10pt; "
              "font-family:Arial;\">x\r\n</font>");
}

}  // namespace

}  // namespace parla::room::chat::test
