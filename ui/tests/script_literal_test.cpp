/*
 * Checks that text turned into script source stays inside its string literal. scriptStringLiteral
 * quotes and escapes one text; buildScriptCall puts a function name and its arguments into such
 * literals.
 */
#include <gtest/gtest.h>

#include "ui/ScriptCall.h"

namespace parla::ui::test {

namespace {

TEST(ScriptStringLiteral, EscapesEverythingThatCouldEndTheLiteralOrTheScript) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A slash is escaped when it directly follows '<', so "<//" changes just its first slash. A
    // character beyond 16 bits, here U+1F600, becomes the surrogate pair d83d de00.
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(back\slash)", R"("back\\slash")"},
        {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
        {"</script><script>", R"("<\/script><script>")"},
        {"<//", R"("<\//")"},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        {"\xe5\xa4\xa7\xe5\xae\xb6", R"("\u5927\u5bb6")"},  // 大家
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},          // outside the BMP
        {"\x01", R"("\u0001")"},
        {"bad\xff", R"("bad\ufffd")"},  // invalid UTF-8 is replaced, not passed on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui::scriptStringLiteral(std::string_view(c.in)), c.out) << c.in;
    }
}

TEST(ScriptStringLiteral, CallSourceCarriesNameAndArgumentsOnlyAsLiterals) {
    const QString src = ui::buildScriptCall(QStringLiteral("f\");alert(1);//"),
                                            {QStringLiteral("a'b"), QStringLiteral("</x>")});
    // Only the end of the source is compared, so the code in front of the name and arguments may
    // change freely.
    EXPECT_TRUE(src.endsWith(QStringLiteral(R"(("f\");alert(1);//",["a'b","<\/x>"]))")))
        << src.toStdString();
}

}  // namespace

}  // namespace parla::ui::test
