/*
 * Feeds RTF text to the converter and compares the exact HTML bytes, blanks and unclosed elements
 * included. Most tests are tables run through one helper, which adds the fixed frame to the
 * expected body and uses a new converter for each row. The later tests use the converter directly,
 * to look at the header values it read, at reuse of one object and at very large input. An empty
 * result stands for rejected input, which differs from an accepted document without text, since
 * that still yields the frame.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room/chat/RTF_HTMLConverter.h"

namespace parla::room::chat::test {

namespace {

using chat::CRTF_HTMLConverter;

// The defaults are the colour, size and face a conversion starts with. A test names only what its
// RTF changed; the spacing inside the attributes has to match the converter byte for byte.
std::string font(const std::string& colour = "#000000", const std::string& size = "10",
                 const std::string& face = "Arial") {
    return "<font color = \"" + colour + "\" style = \"font-size: " + size +
           "pt; font-family:" + face + ";\">";
}

// The converter frames every accepted result with four blanks and a line end.
std::string framed(const std::string& body) {
    return "    " + body + "\r\n";
}

struct Case {
    const char* what;
    std::string rtf;
    std::string html;  // empty: rejected
};

// Checks the return value and the stored html() together, since callers can read either. The new
// converter in each round keeps one row from affecting the next.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        CRTF_HTMLConverter converter;
        EXPECT_EQ(converter.convert(c.rtf), c.html) << c.what << "\n  input: " << c.rtf;
        EXPECT_EQ(converter.html(), c.html) << c.what;
    }
}

// Line feeds are stripped from the end first, then carriage returns, each kind once. "\r\r\n\n"
// thus disappears, but "\n\r" loses only its carriage return, and the line feed left over hides
// the closing brace. The shortest accepted input has seven characters.
TEST(RtfHtmlConverter, AcceptsOnlyRtfGroups) {
    runCases({
        {"shortest accepted input", "{\\rtf1}", framed("")},
        {"trailing CR LF removed", "{\\rtf1}\r\n", framed("")},
        {"trailing line feeds, then carriage returns", "{\\rtf1}\r\r\n\n", framed("")},
        {"LF after CR is not removed again", "{\\rtf1}\n\r", ""},
        {"last character not a brace", "{\\rtf1}x", ""},
        {"too short", "{\\rtf}", ""},
        {"wrong version", "{\\rtf2 x}", ""},
        {"no opening brace", "\\rtf1 x}}", ""},
        {"empty", "", ""},
        {"only line ends", "\r\n", ""},
    });
}

// One blank after a control word belongs to the word, so "\\b0  \\i" with two blanks leaves one in
// the text. A hex escape has no such blank, and the one after it stays. Escapes yield bytes of the
// document's code page, not UTF-8, and HTML special characters in the text pass through as they
// are.
TEST(RtfHtmlConverter, StylesAndEscapes) {
    runCases({
        {"plain text", "{\\rtf1 abc}", framed("abc")},
        {"bold, italic, underline; one blank after a word is skipped",
         "{\\rtf1 \\b bold\\b0  \\i it\\i0  \\ul u\\ulnone }",
         framed("<b>bold</b> <i>it</i> <u>u</u>")},
        {"hex escapes give single bytes", "{\\rtf1 \\'c4\\'e3}", framed("\xc4\xe3")},
        {"hex digits in either case", "{\\rtf1 \\'C4\\'E3}", framed("\xc4\xe3")},
        {"the blank after a hex escape is text", "{\\rtf1 \\'c4 x}", framed("\xc4 x")},
        {"bad hex escape is dropped, the text after it stays", "{\\rtf1 \\'zzab}", framed("ab")},
        {"unknown words make nothing", "{\\rtf1\\ansi\\deff0\\plain\\lang2052 x}", framed("x")},
        {"escaped braces and backslash are text", "{\\rtf1 a\\{b\\}c\\\\d}", framed("a{b}c\\d")},
        {"other control symbols are dropped", "{\\rtf1 a\\~b\\-c}", framed("abc")},
        {"line ends are text and end a word", "{\\rtf1\\b\r\nx\\b0\ny}", framed("<b>\r\nx</b>\ny")},
        {"text is not escaped", "{\\rtf1 a&b\"c}", framed("a&b\"c")},
    });
}

// Each colour, size or face word writes a whole new font element carrying all three current
// values. It first closes the element before it, so only the last one stays open at the end. Words
// whose value is out of range or unknown still write an element, with the old value.
TEST(RtfHtmlConverter, FontElements) {
    // The text before the first semicolon is entry 0, so \cf1 is ff0000 and \cf2 is 0080ff, green
    // 128 being hex 80.
    const std::string colours = "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green128\\blue255;}";
    // The second face is spelled in hex escapes and must come out as the bytes cb ce cc e5, while
    // the first is plain text with blanks inside.
    const std::string fonts =
        "{\\fonttbl{\\f0\\fnil\\fcharset0 Times New Roman;}"
        "{\\f1\\fnil\\fcharset134 \\'cb\\'ce\\'cc\\'e5;}}";
    // Sizes are halved as integers: 31 gives 15, and a number too big for an int is held at
    // 2147483647, which gives 1073741823. A colour component of 999 is hex 3e7, of which the low
    // byte e7 remains.
    runCases({
        {"size is half the number", "{\\rtf1\\fs31 x}", framed(font("#000000", "15") + "x")},
        {"huge size saturates", "{\\rtf1\\fs99999999999999999999 x}",
         framed(font("#000000", "1073741823") + "x")},
        {"colours from the table, out-of-range index keeps the colour",
         "{\\rtf1" + colours + "\\cf1 a\\cf2 b\\cf5 c}",
         framed(font("#ff0000") + "a</font>" + font("#0080ff") + "b</font>" + font("#0080ff") +
                "c")},
        {"negative colour index keeps the colour", "{\\rtf1" + colours + "\\cf-1 a}",
         framed(font() + "a")},
        {"the empty first entry is black", "{\\rtf1" + colours + "\\cf2\\cf0 a}",
         framed(font("#0080ff") + "</font>" + font() + "a")},
        {"component numbers keep their low byte, missing ones are 0",
         "{\\rtf1{\\colortbl ;\\red999\\blue1;}\\cf1 a}", framed(font("#e70001") + "a")},
        {"a word also ends at a semicolon", "{\\rtf1{\\colortbl;\\red1;}\\cf1;a}",
         framed(font("#010000") + ";a")},
        {"no colour table: cf leaves the colour", "{\\rtf1\\cf0 a}", framed(font() + "a")},
        {"three font words: only the last stays open", "{\\rtf1\\fs20\\cf0\\f0 x}",
         framed(font() + "</font>" + font() + "</font>" + font() + "x")},
        {"faces from the font table, escaped faces decoded, unknown keeps the face",
         "{\\rtf1" + fonts + "\\f1 a\\f0 b\\f9 c}",
         framed(font("#000000", "10", "\xcb\xce\xcc\xe5") + "a</font>" +
                font("#000000", "10", "Times New Roman") + "b</font>" +
                font("#000000", "10", "Times New Roman") + "c")},
        {"font words need digits only", "{\\rtf1\\fnil\\froman x}", framed("x")},
        {"double quotes are dropped from faces", "{\\rtf1{\\fonttbl{\\f0 a\"b;}}\\f0 x}",
         framed(font("#000000", "10", "ab") + "x")},
    });
}

// A \par closes the open paragraph, if there is one, and opens the next. "a\par x\par\par c" gives
// "a", a paragraph with x, one filled with &nbsp; because it was empty, and an open one with c.
// Alignment words rewrite the latest opening p and also write a font element, so a closing font
// tag can land inside the next paragraph.
TEST(RtfHtmlConverter, ParagraphsAndAlignment) {
    runCases({
        {"text before the first par stands outside; the last par leaves an open p",
         "{\\rtf1 a\\par x\\par\\par c}", framed("a<p>x</p><p>&nbsp;</p><p>c")},
        {"a paragraph of only line ends gets a blank", "{\\rtf1 a\\par\r\n\\par\r\nc}",
         framed("a<p>\r\n&nbsp;</p><p>\r\nc")},
        {"a paragraph holding only \"b\" counts as empty", "{\\rtf1\\par b\\par}",
         framed("<p>b&nbsp;</p><p>")},
        {"alignment goes to the nearest opening p", "{\\rtf1\\par\\qc x\\par\\qr y}",
         framed("<p align = \"center\">" + font() + "x</p><p align = \"right\"></font>" + font() +
                "y")},
        {"a later alignment replaces the earlier one", "{\\rtf1\\par\\qc\\ql x}",
         framed("<p align = \"left\">" + font() + "</font>" + font() + "x")},
        {"justified or bare q: no alignment but a font element", "{\\rtf1\\par\\qj\\q x}",
         framed("<p>" + font() + "</font>" + font() + "x")},
        {"alignment without a paragraph", "{\\rtf1\\qc x}", framed(font() + "x")},
    });
}

// Only text directly in the outer group is output; anything deeper is skipped together with its
// control words. Unbalanced braces do not reject the input: a group left open swallows the rest,
// and a surplus closing brace vanishes. Escaped braces do not count for nesting.
TEST(RtfHtmlConverter, GroupsOutsideTheRootTextAreIgnored) {
    runCases({
        {"sub-groups are not text", "{\\rtf1 a{\\*\\generator Riched20 10.0;}b}", framed("ab")},
        {"a group without a control word is empty", "{\\rtf1 a{xyz{\\b q}}b}", framed("ab")},
        {"an unclosed group is dropped", "{\\rtf1 a{\\b c}", framed("a")},
        {"a stray closing brace is dropped", "{\\rtf1 a}b}", framed("ab")},
        {"an escaped brace does not open a group", "{\\rtf1 a\\{b}", framed("a{b")},
        {"trailing backslash before the last brace", "{\\rtf1 a\\}", framed("a")},
    });
}

TEST(RtfHtmlConverter, ReadsTheHeader) {
    CRTF_HTMLConverter converter;
    converter.convert(
        "{\\rtf1\\ansi\\ansicpg936\\deff0{\\fonttbl{\\f0\\fnil\\fcharset134 \\'cb\\'ce;}"
        "{\\f1\\fswiss Arial ;}}{\\colortbl ;\\red0\\green0\\blue0;}\\f0 x}");
    EXPECT_EQ(converter.codePage(), "936");
    // One empty entry and one entry for black give three colours.
    EXPECT_EQ(converter.colours(), (std::vector<std::uint32_t>{0, 0, 0}));
    // Faces are keyed by the control word without its backslash, and the blank before the
    // semicolon of "Arial ;" is trimmed.
    ASSERT_EQ(converter.fonts().size(), 2u);
    EXPECT_EQ(converter.fonts().at("f0"), "\xcb\xce");
    EXPECT_EQ(converter.fonts().at("f1"), "Arial");

    // Without header groups the code page falls back to 1252 and the colour list is empty, not a
    // list with one black entry.
    CRTF_HTMLConverter defaults;
    defaults.convert("{\\rtf1 x}");
    EXPECT_EQ(defaults.codePage(), "1252");
    EXPECT_TRUE(defaults.colours().empty());
}

// The first input leaves a red colour, size 20, an open paragraph and an open font element behind.
// None may reach the second result, which starts in black without a closing tag. A rejected input
// also clears the stored html(), so an old result cannot be taken for the new one.
TEST(RtfHtmlConverter, StateIsResetForEachConversion) {
    CRTF_HTMLConverter converter;
    converter.convert("{\\rtf1{\\colortbl;\\red255;}\\cf1\\fs40\\par x}");
    EXPECT_EQ(converter.convert("{\\rtf1\\fs20 y}"), framed(font() + "y"));
    EXPECT_EQ(converter.convert("{\\rtf1\\par\\par}"), framed("<p>&nbsp;</p><p>"));
    EXPECT_EQ(converter.convert("bad"), "");
    EXPECT_EQ(converter.html(), "");
}

// The line ends after the two header tables lie in the outer group and so appear as text before
// the first font element. \cf1, \f0 and \fs30 then write one element each, changing colour, face
// and size in turn. The last \par opens a paragraph that holds only the final line end.
TEST(RtfHtmlConverter, TypicalChatInput) {
    const std::string rtf =
        "{\\rtf1\\ansi\\ansicpg936\\deff0\\deflang1033\\deflangfe2052"
        "{\\fonttbl{\\f0\\fnil\\fcharset134 \\'cb\\'ce\\'cc\\'e5;}}\r\n"
        "{\\colortbl ;\\red255\\green0\\blue0;}\r\n"
        "\\viewkind4\\uc1\\pard\\cf1\\lang2052\\f0\\fs30 hi \\b\\'c4\\'e3\\b0\\par\r\n}\r\n";
    const std::string face = "\xcb\xce\xcc\xe5";
    CRTF_HTMLConverter converter;
    EXPECT_EQ(converter.convert(rtf),
              framed("\r\n\r\n" + font("#ff0000") + "</font>" + font("#ff0000", "10", face) +
                     "</font>" + font("#ff0000", "15", face) + "hi <b>\xc4\xe3</b><p>\r\n"));
}

// Hostile shapes finish quickly and without running out of stack.
TEST(RtfHtmlConverter, DeepAndLargeInputs) {
    // Recursion with one call per group would need 200000 stack frames here, so nesting has to be
    // tracked without it.
    const int depth = 200000;
    std::string nested = "{\\rtf1 ";
    for (int i = 0; i < depth; ++i) {
        nested += "{\\x";
    }
    // The closing braces balance the opened groups exactly, which puts "ok" back in the outer
    // group, where it counts as text.
    nested += std::string(depth, '}') + "ok}";
    CRTF_HTMLConverter converter;
    EXPECT_EQ(converter.convert(nested), framed("ok"));

    std::string unclosed = "{\\rtf1 a" + std::string(depth, '{') + "}";
    EXPECT_EQ(converter.convert(unclosed), framed("a"));

    // Many alignment and font words without a paragraph must not search backwards each time.
    std::string words = "{\\rtf1 ";
    for (int i = 0; i < 100000; ++i) {
        words += "\\qc\\par";
    }
    words += "}";
    // Only acceptance is checked here; the point of this input is the time it takes.
    EXPECT_FALSE(converter.convert(words).empty());

    // A face name this long is not taken over. \f0 still writes its element, with the starting
    // face, just as an unknown font number does.
    std::string longFace = "{\\rtf1{\\fonttbl{\\f0 " + std::string(300, 'a') + ";}}\\f0 x}";
    EXPECT_EQ(converter.convert(longFace), framed(font() + "x"));
}

}  // namespace

}  // namespace parla::room::chat::test
