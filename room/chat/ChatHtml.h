// The steps of sending a chat line that work on its text alone: from the RTF streamed out of the
// chat input box to the HTML body of an "A" room data message.
//
// Bytes in the service code page in, bytes in the service code page out (see
// RTF_HTMLConverter.h): nothing here converts between code pages.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parla::room::chat {

// A chat body must be shorter than this many bytes.
inline constexpr std::size_t kChatBodyLimit = 512;

// Replaces every "<" with "&lt;" and every ">" with "&gt;".
std::string escapeAngleBrackets(std::string_view text);

// The user value of picture object k (counted from 0, in the order of the box), or nothing when
// the box has no such object.
using ObjectValue = std::function<std::optional<int>(int k)>;

// Replaces the k-th group that starts with "{\pict\wmetafile8" (from its "{" through the first "}"
// after it) with " <img src=res://glyphpack.dll/G<n>.gif>", n being object k's user value, or
// with nothing when object k is unknown. A group without a closing brace is left as it is.
std::string replacePictures(std::string text, const ObjectValue& objectValue);

// Removes the empty font elements the converter leaves: where "></font>" closes the tag that
// starts at the nearest "<" before it and that tag is an opening font tag, the tag through the
// end of the match is deleted (which may empty the element around it). Any other tag there
// ("<b>", "</b>", an image, an aligned paragraph) is content and stays with its "</font>".
std::string removeEmptyFonts(std::string html);

struct ChatHtml {
    enum Status {
        kOk,       // html is the body to send
        kEmpty,    // the converter rejected the text: nothing to send, no message
        kTooLong,  // html has kChatBodyLimit bytes or more: tell the user, send nothing
    };
    Status status = kEmpty;
    std::string html;
};

// The whole chain: escape angle brackets, replace pictures, convert, close the last font
// element, drop "<p>" and "</p>", remove empty font elements, check the length.
ChatHtml buildChatHtml(std::string_view rtf, const ObjectValue& objectValue);

}  // namespace parla::room::chat
