/*
 * Tests the way from typed pieces to chat HTML: writeRtf turns text, emoticons and paragraph ends
 * into RTF, and buildChatHtml turns that back into HTML, asking a callback for the value of each
 * picture. Some tests look at the RTF itself, the others at the end of the chain. Pieces hold
 * UTF-8, while the RTF escapes and the HTML hold bytes of the chosen code page, so expected text
 * goes through utf8ToCodePage first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "room/chat/ChatHtml.h"
#include "room/chat/RTF_HTMLConverter.h"
#include "room/chat/RtfWriter.h"

namespace parla::room::chat::test {

namespace {

using chat::RtfFormat;
using chat::RtfPiece;

// Makes a lookup from position to value, with no value for positions outside the list. The lambda
// holds its own copy of the vector, so it can outlive this call. The negative test comes before
// the cast to an unsigned type.
chat::ObjectValue values(std::vector<int> v) {
    return [v](int k) -> std::optional<int> {
        if (k < 0 || static_cast<std::size_t>(k) >= v.size()) {
            return std::nullopt;
        }
        return v[static_cast<std::size_t>(k)];
    };
}

TEST(RtfWriter, DeclaresTheCodePageAndEscapesBytes) {
    const std::string rtf = chat::writeRtf({{RtfPiece::kText, "你好 \\{x}", 0, {}}}, "GBK");
    EXPECT_EQ(rtf.rfind("{\\rtf1\\ansi\\ansicpg936", 0), 0u) << rtf;
    EXPECT_NE(rtf.find("\\'c4\\'e3\\'ba\\'c3 \\\\\\{x\\}"), std::string::npos) << rtf;
    // The RTF must be plain ASCII, with everything else escaped. The cast matters where char is
    // signed, since bytes from 0x80 up would be negative there and pass the comparison.
    for (char c : rtf) {
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    }
    chat::CRTF_HTMLConverter converter;
    converter.convert(rtf);
    EXPECT_EQ(converter.codePage(), "936");
    // The face of the font table comes back in the code page.
    EXPECT_EQ(converter.fonts().at("f0"), platform::utf8ToCodePage("宋体"));
}

// A piece with an empty format still gets the writer's own defaults, black, 15pt and its standard
// face, rather than the converter's starting values. Without a picture in the text no object
// values are needed.
TEST(RtfWriter, PlainLineThroughTheChain) {
    const chat::ChatHtml html =
        chat::buildChatHtml(chat::writeRtf({{RtfPiece::kText, "你好", 0, {}}}, "GBK"), {});
    ASSERT_EQ(html.status, chat::ChatHtml::kOk);
    EXPECT_EQ(html.html,
              "    \r\n\r\n<font color = \"#000000\" style = \"font-size: 15pt; font-family:" +
                  platform::utf8ToCodePage("宋体") + ";\">" + platform::utf8ToCodePage("你好") +
                  "\r\n\r\n</font>");
}

TEST(RtfWriter, FormattedTextWithEmoticonsThroughTheChain) {
    RtfFormat bold;
    bold.bold = true;
    RtfFormat red;
    red.colour = 0xFF0000;
    red.halfPoints = 40;
    red.face = "Arial";
    RtfFormat italicUnderline;
    italicUnderline.italic = true;
    italicUnderline.underline = true;
    // The paragraph end carries the red format but the emoticon after it an empty one, so the
    // output has to return to the default font there.
    const std::vector<RtfPiece> pieces = {
        {RtfPiece::kText, "plain ", 0, {}},          {RtfPiece::kText, "bold", 0, bold},
        {RtfPiece::kEmoticon, "", 5, bold},          {RtfPiece::kText, "红", 0, red},
        {RtfPiece::kParagraphEnd, "", 0, red},       {RtfPiece::kEmoticon, "", 12, {}},
        {RtfPiece::kText, "iu", 0, italicUnderline},
    };
    const std::string rtf = chat::writeRtf(pieces, "GBK");
    EXPECT_NE(rtf.find(chat::pictureGroup(5)), std::string::npos);
    EXPECT_LT(rtf.find(chat::pictureGroup(5)), rtf.find(chat::pictureGroup(12)));

    // Pictures are matched to values by their order in the RTF: the first takes 5 and becomes
    // G5.gif, the second takes 12 and becomes G12.gif.
    const chat::ChatHtml html = chat::buildChatHtml(rtf, values({5, 12}));
    ASSERT_EQ(html.status, chat::ChatHtml::kOk) << html.html;
    const std::string& h = html.html;
    const std::string red16 =
        "<font color = \"#ff0000\" style = \"font-size: 20pt; font-family:Arial;\">";
    const std::string black15 =
        "<font color = \"#000000\" style = \"font-size: 15pt; font-family:" +
        platform::utf8ToCodePage("宋体") + ";\">";
    const std::vector<std::string> inOrder = {black15,
                                              "plain ",
                                              "<b>",
                                              "bold",
                                              " <img src=res://glyphpack.dll/G5.gif>",
                                              "</b>",
                                              red16,
                                              platform::utf8ToCodePage("红"),
                                              black15,
                                              " <img src=res://glyphpack.dll/G12.gif>",
                                              "<i><u>",
                                              "iu"};
    // Each part is searched from the end of the one before. This fixes the order but allows other
    // markup in between, such as repeated font elements.
    std::size_t at = 0;
    for (const std::string& part : inOrder) {
        const std::size_t found = h.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing " << part << " after " << at << " in " << h;
        at = found + part.size();
    }
    EXPECT_EQ(h.find("pict"), std::string::npos);
    // The paragraph end must not show up as a paragraph element in the finished HTML.
    EXPECT_EQ(h.find("<p"), std::string::npos);
}

// Typed text cannot pass for a picture group or a control word.
TEST(RtfWriter, TypedRtfStaysText) {
    // The typed braces and backslashes must be escaped. A value is on offer for a first picture,
    // so an image would appear if this text were read as a picture group.
    const std::string typed = "{\\pict\\wmetafile8 x}\\b bold?";
    const chat::ChatHtml html =
        chat::buildChatHtml(chat::writeRtf({{RtfPiece::kText, typed, 0, {}}}, "GBK"), values({9}));
    ASSERT_EQ(html.status, chat::ChatHtml::kOk);
    EXPECT_NE(html.html.find(typed), std::string::npos) << html.html;
    EXPECT_EQ(html.html.find("<img"), std::string::npos);
    EXPECT_EQ(html.html.find("<b>"), std::string::npos);
}

TEST(RtfWriter, CharactersTheCodePageLacksBecomeQuestionMarks) {
    // The four bytes are one character that GBK does not have, and it becomes a single question
    // mark. The literal is split because "b" would otherwise be read as a further digit of the
    // last hex escape.
    const std::string rtf = chat::writeRtf({{RtfPiece::kText,
                                             "a\xF0\x9F\x98\x80"
                                             "b",
                                             0,
                                             {}}},
                                           "GBK");
    EXPECT_NE(rtf.find("a?b"), std::string::npos) << rtf;
}

// Names are mapped with or without a CP or WINDOWS prefix. UTF-8 yields 0 instead of a number.
TEST(RtfWriter, WindowsCodePageNumbers) {
    EXPECT_EQ(chat::windowsCodePage("GBK"), 936);
    EXPECT_EQ(chat::windowsCodePage("cp936"), 936);
    EXPECT_EQ(chat::windowsCodePage("BIG5"), 950);
    EXPECT_EQ(chat::windowsCodePage("CP1252"), 1252);
    EXPECT_EQ(chat::windowsCodePage("WINDOWS-1251"), 1251);
    EXPECT_EQ(chat::windowsCodePage("UTF-8"), 0);
}

}  // namespace

}  // namespace parla::room::chat::test
