#include "room/chat/ChatHtml.h"

#include "room/chat/RTF_HTMLConverter.h"

namespace chat {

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
    std::size_t from = 0;
    for (int k = 0;; ++k) {
        const std::size_t begin = text.find(kPicture, from);
        if (begin == std::string::npos) {
            break;
        }
        const std::size_t close = text.find('}', begin);
        if (close == std::string::npos) {
            break;
        }
        std::string replacement;
        if (const std::optional<int> value = objectValue ? objectValue(k) : std::nullopt) {
            replacement = " <img src=res://glyphpack.dll/G" + std::to_string(*value) + ".gif>";
        }
        text.replace(begin, close - begin + 1, replacement);
        // Nothing before begin can start a picture group, and the replacement holds none.
        from = begin + replacement.size();
    }
    return text;
}

std::string removeEmptyFonts(std::string html) {
    constexpr std::string_view kEmptyEnd = "></font>";
    std::size_t from = 0;
    while (true) {
        const std::size_t match = html.find(kEmptyEnd, from);
        if (match == std::string::npos || match == 0) {
            break;
        }
        const std::size_t open = html.rfind('<', match - 1);
        if (open == std::string::npos) {
            break;
        }
        html.erase(open, match + kEmptyEnd.size() - open);
        // A new match can only span the place of the cut.
        from = open >= kEmptyEnd.size() ? open - (kEmptyEnd.size() - 1) : 0;
    }
    return html;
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

}  // namespace chat
