// The chat pages' script functions in a real DOM (jsdom under node).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "WebdProcess.h"

namespace parla::web::test {

namespace {

// Runs one of the node scripts beside this file; its exit status and output.
std::pair<int, std::string> runNode(const std::string& script, const std::string& argument,
                                    const std::string& second = {}) {
    // Each argument is put in single quotes for the shell, so it must not contain one itself.
    // Error output is merged in, so a failing script's message reaches the test log.
    std::string command = std::string("NODE_PATH=/usr/share/nodejs node '") + PARLA_WEB_TESTS_DIR +
                          "/" + script + "' '" + argument + "' '" + second + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "popen failed"};
    }
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
        output += buf;
    }
    // This is the wait status from pclose, not the plain exit code: 0 means success, but an exit
    // with 1 shows as 256 on Linux.
    return {::pclose(pipe), output};
}

TEST(Pages, ChatPagesKeepOnlyAllowedHtml) {
    auto [status, output] = runNode("pages_check.js", PARLA_WEB_PAGES_DIR);
    EXPECT_EQ(status, 0) << output;
    // A zero status is not enough; the script must also print its success line.
    EXPECT_NE(output.find("pages ok"), std::string::npos) << output;
}

TEST(Pages, LobbyPageLogsInShowsLiveRoomsAndHandsOverALaunchRecord) {
    // The same secret goes to the server and to the script, so the two literals must match.
    web::test::WebdProcess webd({"client-version = 2.5.0",
                                 "installer-url = http://127.0.0.1/setup/parla-setup.bin",
                                 "verify-secret = lobby-page-secret"});
    ASSERT_TRUE(webd.running());
    auto [status, output] = runNode("lobby_check.js", webd.baseUrl(), "lobby-page-secret");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("lobby ok"), std::string::npos) << output;
}

}  // namespace

}  // namespace parla::web::test
