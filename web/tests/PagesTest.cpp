// The chat pages' script functions in a real DOM (jsdom under node).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(Pages, ChatPagesKeepOnlyAllowedHtml) {
    std::string command = std::string("NODE_PATH=/usr/share/nodejs node '") + PARLA_WEB_TESTS_DIR +
                          "/pages_check.js' '" + PARLA_WEB_PAGES_DIR + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        output += buf;
    }
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("pages ok"), std::string::npos) << output;
}

}  // namespace
