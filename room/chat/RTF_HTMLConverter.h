// Turns the rich text written by the chat input box into the small HTML fragment that is sent as
// the body of a chat message: bold, italic, underline, paragraphs, alignment, colour, size, face
// and 8-bit character escapes; every other control word is dropped.
//
// Bytes in, bytes out. The chat input writes its RTF in the service code page (declared with
// \ansicpgN, every non-ASCII byte escaped as \'xx); the converter copies those bytes into the
// HTML unchanged, so the result is already in the service code page, which is what travels on
// the wire. The code-page conversion from UTF-8 therefore happens once, in the RTF writer, and
// never here. codePage() reports what the header declared.
//
// The converter does not escape text: the caller replaces "<" and ">" beforehand (ChatHtml.h).
//
// One object per conversion or reused; not thread-safe. Never throws for any input other than
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parla::room::chat {

class CRTF_HTMLConverter {
  public:
    // One group "{...}" of the input. Nodes live in a flat array and refer to their children by
    // index, so neither building nor destroying a deeply nested tree recurses.
    struct GroupNode {
        std::string name;           // first control word of the group, e.g. "fonttbl"
        std::string ownText;        // the body outside the sub-groups
        std::size_t bodyBegin = 0;  // the body (without the outer braces) in the input
        std::size_t bodyEnd = 0;
        std::vector<std::size_t> children;  // indexes into groups(), in order
    };

    struct Element {
        enum Kind { kOpen, kClose, kText, kNothing };
        Kind kind = kNothing;
        std::string text;                                             // tag name or text
        std::vector<std::pair<std::string, std::string>> attributes;  // in rendering order
    };

    CRTF_HTMLConverter();

    // Converts rtf; the result is also kept in html(). A rejected input (shorter than 7 bytes
    // after trailing line ends are removed, not starting with "{\rtf1" or not ending with "}")
    // gives an empty result.
    const std::string& convert(std::string_view rtf);

    const std::string& html() const { return output_; }
    const std::string& codePage() const { return codePage_; }
    const std::vector<std::uint32_t>& colours() const { return colours_; }
    // Font table: group name (e.g. "f0") to face; a later entry of a name wins.
    const std::map<std::string, std::string, std::less<>>& fonts() const { return fonts_; }
    const std::vector<Element>& elements() const { return elements_; }
    // groups()[0] is the root when the input was accepted.
    const std::vector<GroupNode>& groups() const { return groups_; }

    // Faces longer than this are not taken into the font table (real faces have at most 31 bytes;
    // the bound keeps the output proportional to the input).
    static constexpr std::size_t kMaxFaceBytes = 255;

    // The plain text of a group: its body with every control word (and the one blank after it)
    // removed and \'xx, \\, \{ and \} replaced by the bytes they stand for.
    std::string plainText(const GroupNode& node) const;

  private:
    void reset();
    void parseGroups();
    void readHeader();
    void readColourTable(const GroupNode& node);
    void readFontTable(const GroupNode& node);
    void tokenise(std::string_view text);
    void handleWord(std::string_view word);
    void paragraph();
    void alignment(char letter);
    void fontElement();
    void append(Element::Kind kind, std::string text);
    void render();

    std::string input_;
    std::string output_;
    std::string codePage_;
    std::string colour_;
    std::string face_;
    std::string size_;
    std::map<std::string, std::string, std::less<>> fonts_;
    std::vector<std::uint32_t> colours_;
    std::vector<Element> elements_;
    std::vector<GroupNode> groups_;

    // Positions of the nearest tags, kept as elements are appended so that the paragraph, font
    // and alignment rules need not search backwards. npos: none yet.
    std::size_t lastP_ = npos;      // last "p" tag, opening or closing
    std::size_t lastOpenP_ = npos;  // last opening "p"
    std::size_t lastFont_ = npos;   // last "font" tag, opening or closing
    bool onlyBlankSinceP_ = true;   // every text element after lastP_ is blank

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

}  // namespace parla::room::chat
