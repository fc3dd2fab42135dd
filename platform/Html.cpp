/*
 * Escapes text for HTML in a single pass over its bytes, so the ampersands it inserts are not
 * escaped again.
 */
#include "platform/Html.h"

namespace parla::platform {

std::string htmlEscape(std::string_view text, HtmlQuotes quotes) {
    const bool escapeQuotes = quotes == HtmlQuotes::kEscape;
    std::string out;
    // Enough when nothing needs escaping; replacements such as "&amp;" (five bytes for one) make
    // the string grow further.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += escapeQuotes ? "&quot;" : "\"";
                break;
            case '\'':
                out += escapeQuotes ? "&#39;" : "'";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace parla::platform
