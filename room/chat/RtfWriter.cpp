/*
 * Turns the pieces of the input box into one RTF document in two passes. The first pass collects
 * the faces and colours, because their tables stand in the header ahead of the text that refers to
 * them by number. The second writes the text and emits control words only where a piece's format
 * differs from the one in effect. Text and face names both go through appendText, which converts
 * to the code page and escapes the bytes.
 */
#include "room/chat/RtfWriter.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/CodePage.h"

namespace parla::room::chat {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // The cast to unsigned char matters: toupper is undefined for negative values other than
        // EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Text in the code page: ASCII as it is (with "\", "{" and "}" escaped, other control
// characters dropped), every other byte as \'xx.
void appendText(std::string& out, std::string_view utf8) {
    const std::string bytes = platform::utf8ToCodePage(utf8);
    char hex[8];
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Escaping works on bytes after the conversion, not on characters. In GBK the second byte
        // of a character can equal a backslash or a brace, and it is then escaped here like a
        // plain one. Bytes from 0x80 up take the hex form, so 你 (C4 E3) becomes \'c4\'e3.
        if (c == '\\' || c == '{' || c == '}') {
            out += '\\';
            out += ch;
        } else if (c >= 0x80) {
            std::snprintf(hex, sizeof hex, "\\'%02x", c);
            out += hex;
        } else if (c == '\t') {
            out += "\\tab ";
        } else if (c >= 0x20) {
            out += ch;
        }
    }
}

// The charset number of a Windows code page for the font table.
int charsetOf(int codePage) {
    switch (codePage) {
        case 936:
            return 134;
        case 950:
            return 136;
        case 932:
            return 128;
        case 949:
            return 129;
        default:
            return 0;
    }
}

}  // namespace

int windowsCodePage(std::string_view iconvName) {
    const std::string name = upper(iconvName);
    if (name == "GBK" || name == "CP936" || name == "GB2312" || name == "GB18030") {
        return 936;
    }
    if (name == "BIG5" || name == "CP950") {
        return 950;
    }
    if (name == "SHIFT_JIS" || name == "CP932") {
        return 932;
    }
    if (name == "EUC-KR" || name == "CP949") {
        return 949;
    }
    if (name.rfind("CP", 0) == 0 || name.rfind("WINDOWS-", 0) == 0) {
        const std::string digits = name.substr(name.find_first_of("0123456789"));
        int value = 0;
        for (char c : digits) {
            // The bound is tested before the multiplication, so value never passes 1000009 and
            // cannot overflow an int.
            if (c < '0' || c > '9' || value > 100000) {
                return 0;
            }
            value = value * 10 + (c - '0');
        }
        return value;
    }
    if (name == "ISO-8859-1" || name == "LATIN1") {
        // Windows-1252 has the same printable characters as ISO-8859-1, so it serves as its
        // Windows number.
        return 1252;
    }
    return 0;
}

// The goal sizes are in twips: at 15 twips per pixel (96 dpi), 25 pixels make 375. The blank after
// the number ends the \bliptag control word, so the digits of the picture data do not run into it.
std::string pictureGroup(int emoticon) {
    // A static picture of 25 x 25 pixels; the data is not read by anyone.
    return "{\\pict\\wmetafile8\\picw25\\pich25\\picwgoal375\\pichgoal375\\bliptag" +
           std::to_string(emoticon) + " 0100090000}";
}

std::string writeRtf(const std::vector<RtfPiece>& pieces, std::string_view codePage) {
    const int cp = windowsCodePage(codePage);
    // Tables: faces and colours in first-use order; the default format comes first.
    std::vector<std::string> faces;
    std::vector<std::uint32_t> colours;
    // Looks a face up and adds it when it is new. All additions must happen before the header is
    // written; the later calls then only find existing entries, and no number points outside the
    // table.
    auto faceIndex = [&](const std::string& face) {
        auto it = std::find(faces.begin(), faces.end(), face);
        if (it == faces.end()) {
            faces.push_back(face);
            return faces.size() - 1;
        }
        return static_cast<std::size_t>(it - faces.begin());
    };
    auto colourIndex = [&](std::uint32_t colour) {
        auto it = std::find(colours.begin(), colours.end(), colour);
        if (it == colours.end()) {
            colours.push_back(colour);
            return colours.size();  // \cf0 is the empty default entry
        }
        return static_cast<std::size_t>(it - colours.begin()) + 1;
    };
    const RtfFormat initial = pieces.empty() ? RtfFormat{} : pieces.front().format;
    faceIndex(initial.face);
    // The initial format is registered first, so its face is always \f0 and its colour \cf1. If a
    // later run is the first to use 0xFF0000 and no other colour came between, that run gets \cf2.
    colourIndex(initial.colour);
    for (const RtfPiece& piece : pieces) {
        faceIndex(piece.format.face);
        colourIndex(piece.format.colour);
    }

    std::string out = "{\\rtf1\\ansi\\ansicpg" + std::to_string(cp) + "\\deff0{\\fonttbl";
    for (std::size_t i = 0; i < faces.size(); ++i) {
        out +=
            "{\\f" + std::to_string(i) + "\\fnil\\fcharset" + std::to_string(charsetOf(cp)) + " ";
        appendText(out, faces[i]);
        out += ";}";
    }
    out += "}\r\n{\\colortbl ;";
    char buf[64];
    for (std::uint32_t c : colours) {
        // The colour is split from the top byte down: 0xFF0000 gives \red255\green0\blue0.
        std::snprintf(buf, sizeof buf, "\\red%u\\green%u\\blue%u;", (c >> 16) & 0xFFu,
                      (c >> 8) & 0xFFu, c & 0xFFu);
        out += buf;
    }
    out += "}\r\n\\viewkind4\\uc1\\pard";

    // The format in effect; the first piece writes all of it.
    RtfFormat current = initial;
    out += "\\cf" + std::to_string(colourIndex(current.colour)) + "\\f" +
           std::to_string(faceIndex(current.face)) + "\\fs" + std::to_string(current.halfPoints);
    if (current.bold) {
        out += "\\b";
    }
    if (current.italic) {
        out += "\\i";
    }
    if (current.underline) {
        out += "\\ul";
    }
    if (current.strikeOut) {
        out += "\\strike";
    }
    // This blank ends the last control word and is not part of the text. Without it, a text
    // starting with "5" would turn \fs30 into \fs305.
    out += ' ';

    for (const RtfPiece& piece : pieces) {
        const RtfFormat& f = piece.format;
        if (piece.kind == RtfPiece::kParagraphEnd) {
            out += "\\par\r\n";
            // Skipping the rest leaves current as it was, so a format carried by a paragraph end
            // is not written, and the next piece is still compared with what the output really has
            // in effect.
            continue;
        }
        std::string words;
        if (f.bold != current.bold) {
            words += f.bold ? "\\b" : "\\b0";
        }
        if (f.italic != current.italic) {
            words += f.italic ? "\\i" : "\\i0";
        }
        if (f.underline != current.underline) {
            words += f.underline ? "\\ul" : "\\ulnone";
        }
        if (f.strikeOut != current.strikeOut) {
            words += f.strikeOut ? "\\strike" : "\\strike0";
        }
        if (f.colour != current.colour) {
            words += "\\cf" + std::to_string(colourIndex(f.colour));
        }
        if (f.face != current.face) {
            words += "\\f" + std::to_string(faceIndex(f.face));
        }
        if (f.halfPoints != current.halfPoints) {
            words += "\\fs" + std::to_string(f.halfPoints);
        }
        // One blank closes the whole run of words, and it is written only when there are any;
        // otherwise it would show up as a space in the text. A change from plain to bold in the
        // second colour gives "\b\cf2 ".
        if (!words.empty()) {
            out += words;
            out += ' ';
        }
        current = f;
        if (piece.kind == RtfPiece::kEmoticon) {
            out += pictureGroup(piece.emoticon);
        } else {
            appendText(out, piece.text);
        }
    }
    // The brace closes the group opened by "{\rtf1". The converter strips trailing line ends
    // before it checks for that brace, so the final line end does no harm.
    out += "\\par\r\n}\r\n";
    return out;
}

}  // namespace parla::room::chat
