// Writes the content of the chat input box as RTF: the format the converter reads. The text is
// written in the service code page, declared with \ansicpg, every byte above 127 escaped as
// \'xx; "\", "{" and "}" are escaped; each emoticon is a "{\pict\wmetafile8 ...}" group (its
// number carried as \bliptag), in the order of the box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parla::room::chat {

struct RtfFormat {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    std::uint32_t colour = 0;   // 0xRRGGBB
    int halfPoints = 30;        // font size in half points
    std::string face = "宋体";  // UTF-8

    bool operator==(const RtfFormat&) const = default;
};

// One piece of the box: a run of text (UTF-8, no line ends) or an emoticon, in one format.
struct RtfPiece {
    enum Kind { kText, kEmoticon, kParagraphEnd };
    Kind kind = kText;
    std::string text;  // kText
    int emoticon = 0;  // kEmoticon: its number
    RtfFormat format;
};

// The RTF of the pieces; codePage is the iconv name of the service code page (its Windows
// number goes into \ansicpg). The last paragraph is ended with "\par" as well.
std::string writeRtf(const std::vector<RtfPiece>& pieces, std::string_view codePage);

// The Windows code page number of an iconv code-page name (GBK -> 936, ...); 0 when unknown.
int windowsCodePage(std::string_view iconvName);

// The picture group of emoticon n.
std::string pictureGroup(int emoticon);

}  // namespace parla::room::chat
