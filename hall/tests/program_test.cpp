// Runs the lobby program itself (a copy in a folder of its own, with its
// settings file beside it).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "ChildProcess.h"
#include "LobbyPage.h"
#include "TestFiles.h"
#include "platform/NamedSharedMemory.h"

namespace parla::hall::test {

namespace {

// Two processes share a runtime folder, and the lock file in it lets the second one find out about
// the first. The first must be fully up before the second starts, or either could win.
TEST(LobbyProgramTest, SecondLobbyEndsAtOnceWithoutAWindow) {
    TempDir dir;
    LobbyPage page;
    const std::string program = dir.file("hall");
    // The program reads the settings beside itself, so a copy in the test's folder gets its own
    // file and page address.
    std::filesystem::copy_file(HALL_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    writeFile(dir.file("parla.ini"), "[HALL]\nVERSION=1.0\nLOBBY_URL=" + page.url() + "\n");
    const std::string run = dir.file("run");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    // A private runtime folder keeps a lobby already running for this user from counting as the
    // first one.
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + run};

    ChildProcess first(program, {}, dir.path(), env, "first");
    ASSERT_TRUE(first.started());
    // The first lobby is up once it has loaded its page.
    ASSERT_TRUE(pollUntil([&] { return page.loads() == 1; }, 60000));
    EXPECT_TRUE(std::filesystem::exists(run + "/PARLA_HALL_Event.lock"));
    EXPECT_TRUE(
        std::filesystem::exists("/dev/shm" + platform::NamedSharedMemory::launchBlockName()));

    ChildProcess second(program, {}, dir.path(), env, "second");
    ASSERT_TRUE(second.started());
    // Giving way to a running lobby counts as success, and nothing is printed.
    EXPECT_EQ(second.wait(20000), 0);
    EXPECT_EQ(hall::test::readFile(dir.file("second.out")), "");
    EXPECT_TRUE(first.running());
    // The page was not requested again, so the second program ended before loading anything.
    EXPECT_EQ(page.loads(), 1);

    // Stopped, the first lobby closes as its window would: the block goes.
    first.stop();
    EXPECT_FALSE(
        std::filesystem::exists("/dev/shm" + platform::NamedSharedMemory::launchBlockName()));
}

TEST(LobbyProgramTest, HelpPrintsTheUsageAndEndsWithZero) {
    TempDir dir;
    for (const char* flag : {"--help", "-h"}) {
        ChildProcess lobby(HALL_PROGRAM, {flag}, dir.path(), {}, "lobby");
        EXPECT_EQ(lobby.wait(20000), 0) << flag;
        const std::string out = hall::test::readFile(dir.file("lobby.out")).value_or("");
        // The usage line must stand at the very start of the output.
        EXPECT_EQ(out.rfind("usage: hall [--lobby-url URL]\n", 0), 0u) << out;
        EXPECT_NE(out.find("--help"), std::string::npos) << out;
    }
}

TEST(LobbyProgramTest, UnknownOptionsAreRefused) {
    TempDir dir;
    ChildProcess lobby(HALL_PROGRAM, {"--no-such-option"}, dir.path(), {}, "lobby");
    // Exit code 2 sets a refused option apart from --help, which prints the usage as well but ends
    // with 0.
    EXPECT_EQ(lobby.wait(20000), 2);
    EXPECT_NE(hall::test::readFile(dir.file("lobby.out")).value_or("").find("usage: hall"),
              std::string::npos);
}

}  // namespace

}  // namespace parla::hall::test
