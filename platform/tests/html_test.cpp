/*
 * Checks that htmlEscape always replaces the markup characters and replaces quotes only under
 * kEscape. Text that already holds an entity is escaped again, so "&amp;" becomes "&amp;amp;".
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Html.h"

namespace parla::platform::test {

namespace {

using platform::htmlEscape;
using platform::HtmlQuotes;

struct EscapeCase {
    const char* text;
    HtmlQuotes quotes;
    const char* expected;
};

TEST(Html, EscapesMarkupAndQuotesOnlyWhenAsked) {
    const EscapeCase cases[] = {
        {"plain 文字", HtmlQuotes::kEscape, "plain 文字"},
        {"<b>&amp;</b>", HtmlQuotes::kKeep, "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
        {"a \"b\" 'c'", HtmlQuotes::kKeep, "a \"b\" 'c'"},
        {"a \"b\" 'c'", HtmlQuotes::kEscape, "a &quot;b&quot; &#39;c&#39;"},
        {"<script>alert('x')</script>", HtmlQuotes::kEscape,
         "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"", HtmlQuotes::kEscape, ""},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(htmlEscape(c.text, c.quotes), c.expected) << c.text;
    }
    // A NUL inside the text is kept, not an end.
    EXPECT_EQ(htmlEscape(std::string("a\0<", 3)), std::string("a\0&lt;", 6));
}

}  // namespace

}  // namespace parla::platform::test
