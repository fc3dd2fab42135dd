#include "room/chat/ChatHtml.h"

#include "room/chat/RTF_HTMLConverter.h"

namespace parla::room::chat {

namespace {

void eraseAll(std::string& text, std::string_view what) {
    std::size_t out = 0;
    std::size_t in = 0;
    while (in < text.size()) {
        if (text.compare(in, what.size(), what) == 0) {
            in += what.size();
        } else {
            text[out++] = text[in++];
        }
    }
    text.resize(out);
}

}  // namespace

std::string escapeAngleBrackets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    return out;
}

std::string replacePictures(std::string text, const ObjectValue& objectValue) {
    constexpr std::string_view kPicture = "{\\pict\\wmetafile8";
    std::string out;
    std::size_t from = 0;  // nothing before it can start a picture group
    for (int k = 0;; ++k) {
        const std::size_t begin = text.find(kPicture, from);
        const std::size_t close =
            begin == std::string::npos ? std::string::npos : text.find('}', begin);
        if (close == std::string::npos) {
            break;
        }
        out.append(text, from, begin - from);
        if (const std::optional<int> value = objectValue ? objectValue(k) : std::nullopt) {
            out += " <img src=res://glyphpack.dll/G" + std::to_string(*value) + ".gif>";
        }
        from = close + 1;
    }
    if (from == 0) {
        return text;
    }
    out.append(text, from);
    return out;
}

// One pass instead of searching the whole text again after each cut: the text is copied byte by
// byte, and a match is always complete at the end of the copy before any later one.
std::string removeEmptyFonts(std::string html) {
    constexpr std::string_view kEmptyEnd = "></font>";
    std::string out;
    out.reserve(html.size());
    for (std::size_t i = 0; i < html.size(); ++i) {
        out.push_back(html[i]);
        if (out.size() < kEmptyEnd.size() ||
            out.compare(out.size() - kEmptyEnd.size(), kEmptyEnd.size(), kEmptyEnd) != 0) {
            continue;
        }
        const std::size_t match = out.size() - kEmptyEnd.size();
        const std::size_t open = match == 0 ? std::string::npos : out.rfind('<', match - 1);
        if (open == std::string::npos) {
            out.append(html, i + 1);
            break;
        }
        // Only an opening font tag right before "</font>" makes an empty element; any other
        // tag there ("<b>", "</b>", an image, an aligned paragraph) is content and stays, and so
        // does the "</font>".
        if (out.compare(open, 5, "<font") == 0) {
            out.resize(open);
        }
    }
    return out;
}

ChatHtml buildChatHtml(std::string_view rtf, const ObjectValue& objectValue) {
    ChatHtml result;
    const std::string text = replacePictures(escapeAngleBrackets(rtf), objectValue);
    CRTF_HTMLConverter converter;
    std::string html = converter.convert(text);
    if (html.empty()) {
        return result;
    }
    html += "</font>";
    eraseAll(html, "<p>");
    eraseAll(html, "</p>");
    result.html = removeEmptyFonts(std::move(html));
    result.status = result.html.size() >= kChatBodyLimit ? ChatHtml::kTooLong : ChatHtml::kOk;
    return result;
}

}  // namespace parla::room::chat
