#include "room/chat/RTF_HTMLConverter.h"

#include <climits>
#include <cstdio>

namespace parla::room::chat {

namespace {

constexpr std::string_view kSignature = "{\\rtf1";
constexpr std::size_t kMinLength = 7;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c - 'A' + 10;
}

bool isLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A backslash followed by one of these is a control symbol of one character rather than the
// start of a word: "\\", "\{" and "\}" stand for the character itself, the others (such as
// "\~" or "\-") are dropped. Letters, digits, the apostrophe, blanks and line ends start a word.
bool isControlSymbol(char c) {
    return !isLetterOrDigit(c) && c != '\'' && c != ' ' && c != '\r' && c != '\n';
}

bool isLiteralSymbol(char c) {
    return c == '\\' || c == '{' || c == '}';
}

// Besides the blank, braces, backslash and carriage return, a line feed and ";" end a word too,
// so that "\\par" followed by a bare line feed, or "{\\colortbl;" without a blank, keep their
// meaning.
bool endsWord(char c) {
    return c == ' ' || c == '{' || c == '}' || c == '\\' || c == '\r' || c == '\n' || c == ';';
}

// Reads the control word that starts at pos (just after its backslash) and returns it; pos moves
// past the word and past one blank after it. "\'xx" is three characters and keeps the blank
// after it, which is text.
std::string_view readWord(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    if (pos < text.size() && text[pos] == '\'') {
        pos = std::min(text.size(), pos + 3);
        return text.substr(start, pos - start);
    }
    while (pos < text.size() && !endsWord(text[pos])) {
        ++pos;
    }
    std::string_view word = text.substr(start, pos - start);
    if (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    return word;
}

// The byte of a word "'xx", or -1 when the word is something else.
int escapedByte(std::string_view word) {
    if (word.size() == 3 && word[0] == '\'' && isHex(word[1]) && isHex(word[2])) {
        return hexValue(word[1]) * 16 + hexValue(word[2]);
    }
    return -1;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The decimal number at the start of s (optional sign, then digits, anything after ignored),
// clamped to the range of int; 0 when there are no digits.
int parseNumber(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        negative = s[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        value = value * 10 + (s[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) {
            value = static_cast<long long>(INT_MAX) + 1;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        value = INT_MAX;
    }
    return static_cast<int>(value);
}

// The low byte of the decimal number at the start of s (optional minus sign).
std::uint32_t lowByteOfNumber(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    std::uint32_t value = 0;  // wraps modulo 2^32, which keeps the low byte exact
    for (; i < s.size() && isDigit(s[i]); ++i) {
        value = value * 10u + static_cast<std::uint32_t>(s[i] - '0');
    }
    if (negative) {
        value = 0u - value;
    }
    return value & 0xFFu;
}

bool isBlankText(const std::string& text) {
    return text.empty() || text == "\r" || text == "\n" || text == "\r\n" || text == "b";
}

std::string trimmed(std::string_view s) {
    const char* blanks = " \t\r\n";
    const std::size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = s.find_last_not_of(blanks);
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

CRTF_HTMLConverter::CRTF_HTMLConverter() {
    reset();
}

void CRTF_HTMLConverter::reset() {
    output_.clear();
    codePage_ = "1252";
    colour_ = "#000000";
    face_ = "Arial";
    size_ = "10";
    fonts_.clear();
    colours_.clear();
    elements_.clear();
    groups_.assign(1, GroupNode{});
    lastP_ = npos;
    lastOpenP_ = npos;
    lastFont_ = npos;
    onlyBlankSinceP_ = true;
}

const std::string& CRTF_HTMLConverter::convert(std::string_view rtf) {
    output_.clear();
    while (!rtf.empty() && rtf.back() == '\n') {
        rtf.remove_suffix(1);
    }
    while (!rtf.empty() && rtf.back() == '\r') {
        rtf.remove_suffix(1);
    }
    if (rtf.size() < kMinLength || !startsWith(rtf, kSignature) || rtf.back() != '}') {
        return output_;
    }
    reset();
    input_.assign(rtf);
    parseGroups();
    readHeader();
    tokenise(groups_[0].ownText);
    render();
    return output_;
}

// One pass over the input with an explicit stack of open groups: no recursion however deep the
// nesting. A group that does not start with "{\" becomes an empty node (its content, nested
// groups included, is skipped); a group still open at the end of the body is dropped with
// everything in it; a "}" that would close the root early is dropped.
void CRTF_HTMLConverter::parseGroups() {
    const std::string_view text = input_;
    const std::size_t bodyEnd = text.size() - 1;

    struct Frame {
        std::size_t node;  // npos inside an empty node: nothing is recorded
        bool live;         // own text and children are recorded
    };
    std::vector<Frame> stack;

    auto openNode = [&](std::size_t brace) {
        GroupNode node;
        node.bodyBegin = brace + 1;
        node.bodyEnd = brace + 1;
        const bool valid = brace + 1 < bodyEnd && text[brace + 1] == '\\';
        if (valid) {
            std::size_t pos = brace + 2;
            node.name = std::string(readWord(text.substr(0, bodyEnd), pos));
        }
        groups_.push_back(std::move(node));
        return Frame{groups_.size() - 1, valid};
    };

    groups_.clear();
    stack.push_back(openNode(0));
    groups_[0].bodyEnd = bodyEnd;

    std::size_t i = 1;
    while (i < bodyEnd) {
        const char c = text[i];
        Frame& top = stack.back();
        if (c == '\\') {
            // A backslash and the character after it stay together: "\{" and "\}" are no braces.
            const std::size_t length = i + 1 < bodyEnd ? 2 : 1;
            if (top.live) {
                groups_[top.node].ownText.append(text.substr(i, length));
            }
            i += length;
            continue;
        }
        if (c == '{') {
            if (top.live) {
                stack.push_back(openNode(i));
            } else {
                stack.push_back(Frame{npos, false});
            }
        } else if (c == '}') {
            if (stack.size() > 1) {
                const Frame closed = stack.back();
                stack.pop_back();
                if (closed.node != npos) {
                    groups_[closed.node].bodyEnd = i;
                    groups_[stack.back().node].children.push_back(closed.node);
                }
            }
        } else if (top.live) {
            groups_[top.node].ownText.push_back(c);
        }
        ++i;
    }
}

std::string CRTF_HTMLConverter::plainText(const GroupNode& node) const {
    std::string plain;
    if (node.bodyEnd > input_.size() || node.bodyBegin > node.bodyEnd) {
        return plain;
    }
    const std::string_view body =
        std::string_view(input_).substr(node.bodyBegin, node.bodyEnd - node.bodyBegin);
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '\\') {
            plain.push_back(body[i++]);
            continue;
        }
        ++i;
        if (i < body.size() && isControlSymbol(body[i])) {
            if (isLiteralSymbol(body[i])) {
                plain.push_back(body[i]);
            }
            ++i;
            continue;
        }
        const int byte = escapedByte(readWord(body, i));
        if (byte >= 0) {
            plain.push_back(static_cast<char>(byte));
        }
    }
    return plain;
}

void CRTF_HTMLConverter::readHeader() {
    const GroupNode& root = groups_[0];
    const std::string_view own = root.ownText;
    std::size_t i = 0;
    while (i < own.size()) {
        if (own[i] != '\\') {
            ++i;
            continue;
        }
        ++i;
        if (i < own.size() && isControlSymbol(own[i])) {
            ++i;
            continue;
        }
        const std::string_view word = readWord(own, i);
        if (startsWith(word, "ansicpg")) {
            codePage_ = std::string(word.substr(7));
        }
    }
    for (std::size_t child : root.children) {
        const GroupNode& node = groups_[child];
        if (node.name == "colortbl") {
            readColourTable(node);
        } else if (node.name == "fonttbl") {
            readFontTable(node);
        }
    }
}

void CRTF_HTMLConverter::readColourTable(const GroupNode& node) {
    constexpr std::size_t kNameLength = 9;  // "\colortbl"
    std::string_view rest = node.ownText;
    rest = rest.size() > kNameLength ? rest.substr(kNameLength) : std::string_view();
    while (true) {
        const std::size_t end = rest.find(';');
        const std::string_view piece = rest.substr(0, end);
        std::uint32_t red = 0, green = 0, blue = 0;
        std::size_t i = 0;
        while (i < piece.size()) {
            if (piece[i] != '\\') {
                ++i;
                continue;
            }
            ++i;
            const std::string_view word = readWord(piece, i);
            if (startsWith(word, "red")) {
                red = lowByteOfNumber(word.substr(3));
            } else if (startsWith(word, "green")) {
                green = lowByteOfNumber(word.substr(5));
            } else if (startsWith(word, "blue")) {
                blue = lowByteOfNumber(word.substr(4));
            }
        }
        colours_.push_back(red | (green << 8) | (blue << 16));
        if (end == std::string_view::npos) {
            break;
        }
        rest = rest.substr(end + 1);
    }
}

void CRTF_HTMLConverter::readFontTable(const GroupNode& node) {
    for (std::size_t child : node.children) {
        std::string kept;
        for (char c : plainText(groups_[child])) {
            // ";" ends a face in RTF; a double quote would end the style attribute it goes into.
            if (c != ';' && c != '"') {
                kept.push_back(c);
            }
        }
        std::string face = trimmed(kept);
        if (face.size() <= kMaxFaceBytes) {
            fonts_[groups_[child].name] = std::move(face);
        }
    }
}

void CRTF_HTMLConverter::tokenise(std::string_view text) {
    std::string run;
    auto flush = [&] {
        if (!run.empty()) {
            append(Element::kText, std::move(run));
            run.clear();
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\') {
            run.push_back(text[i++]);
            continue;
        }
        ++i;
        if (i < text.size() && isControlSymbol(text[i])) {
            if (isLiteralSymbol(text[i])) {
                run.push_back(text[i]);
            }
            ++i;
            continue;
        }
        flush();
        handleWord(readWord(text, i));
    }
    flush();
}

void CRTF_HTMLConverter::handleWord(std::string_view word) {
    if (word == "b" || word == "b0") {
        append(word == "b" ? Element::kOpen : Element::kClose, "b");
    } else if (word == "i" || word == "i0") {
        append(word == "i" ? Element::kOpen : Element::kClose, "i");
    } else if (word == "ul" || word == "ulnone") {
        append(word == "ul" ? Element::kOpen : Element::kClose, "u");
    } else if (const int byte = escapedByte(word); byte >= 0) {
        append(Element::kText, std::string(1, static_cast<char>(byte)));
    } else if (word == "par") {
        paragraph();
        append(Element::kOpen, "p");
    } else if (startsWith(word, "q")) {
        alignment(word.size() > 1 ? word[1] : '\0');
        fontElement();
    } else if (startsWith(word, "cf")) {
        const int n = parseNumber(word.substr(2));
        if (n >= 0 && static_cast<std::size_t>(n) < colours_.size()) {
            const std::uint32_t c = colours_[static_cast<std::size_t>(n)];
            char text[8];
            std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<unsigned>(c & 0xFF),
                          static_cast<unsigned>((c >> 8) & 0xFF),
                          static_cast<unsigned>((c >> 16) & 0xFF));
            colour_ = text;
        }
        fontElement();
    } else if (startsWith(word, "fs")) {
        size_ = std::to_string(parseNumber(word.substr(2)) / 2);
        fontElement();
    } else if (word.size() > 1 && word[0] == 'f' &&
               word.find_first_not_of("0123456789", 1) == std::string_view::npos) {
        if (auto it = fonts_.find(word); it != fonts_.end()) {
            face_ = it->second;
        }
        fontElement();
    }
}

void CRTF_HTMLConverter::paragraph() {
    if (lastP_ != npos && elements_[lastP_].kind == Element::kOpen) {
        if (onlyBlankSinceP_) {
            append(Element::kText, "&nbsp;");
        }
        append(Element::kClose, "p");
    }
}

void CRTF_HTMLConverter::alignment(char letter) {
    const char* align = nullptr;
    switch (letter) {
        case 'l':
            align = "\"left\"";
            break;
        case 'r':
            align = "\"right\"";
            break;
        case 'c':
            align = "\"center\"";
            break;
        default:
            return;
    }
    if (lastOpenP_ == npos) {
        return;
    }
    auto& attributes = elements_[lastOpenP_].attributes;
    for (auto& [key, value] : attributes) {
        if (key == "align") {
            value = align;
            return;
        }
    }
    attributes.emplace_back("align", align);
}

void CRTF_HTMLConverter::fontElement() {
    if (lastFont_ != npos && elements_[lastFont_].kind == Element::kOpen) {
        append(Element::kClose, "font");
    }
    append(Element::kOpen, "font");
    auto& attributes = elements_.back().attributes;
    attributes.emplace_back("color", "\"" + colour_ + "\"");
    attributes.emplace_back("style", "\"font-size: " + size_ + "pt; font-family:" + face_ + ";\"");
}

void CRTF_HTMLConverter::append(Element::Kind kind, std::string text) {
    const std::size_t index = elements_.size();
    const bool tag = kind == Element::kOpen || kind == Element::kClose;
    if (tag && text == "p") {
        lastP_ = index;
        onlyBlankSinceP_ = true;
        if (kind == Element::kOpen) {
            lastOpenP_ = index;
        }
    } else if (tag && text == "font") {
        lastFont_ = index;
    } else if (kind == Element::kText && !isBlankText(text)) {
        onlyBlankSinceP_ = false;
    }
    elements_.push_back(Element{kind, std::move(text), {}});
}

void CRTF_HTMLConverter::render() {
    output_ = "    ";
    for (const Element& e : elements_) {
        switch (e.kind) {
            case Element::kOpen:
                output_ += '<';
                output_ += e.text;
                for (const auto& [key, value] : e.attributes) {
                    output_ += ' ';
                    output_ += key;
                    output_ += " = ";
                    output_ += value;
                }
                output_ += '>';
                break;
            case Element::kClose:
                output_ += "</";
                output_ += e.text;
                output_ += '>';
                break;
            case Element::kText:
                output_ += e.text;
                break;
            case Element::kNothing:
                break;
        }
    }
    output_ += "\r\n";
}

}  // namespace parla::room::chat
