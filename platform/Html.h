// Text put into HTML.
#pragma once

#include <string>
#include <string_view>

namespace parla::platform {

enum class HtmlQuotes {
    kKeep,    // element text: quotes stay as they are
    kEscape,  // attribute values too: " and ' become &quot; and &#39;
};

// & < > become &amp; &lt; &gt;; every other byte stays as it is.
std::string htmlEscape(std::string_view text, HtmlQuotes quotes = HtmlQuotes::kEscape);

}  // namespace parla::platform
