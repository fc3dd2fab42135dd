// Runs the lobby program itself on an X display: a box it asks for reaches
// the screen (here the one for an update address without a file name).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "LobbyPage.h"
#include "TestFiles.h"
#include "XWindows.h"

namespace parla::hall::test {

namespace {

TEST(LobbyOnTheDisplay, BadUpdateAddressShowsTheBox) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on a virtual X display";
    TempDir dir;
    // A lobby page that reports a newer client at an address without a file name.
    LobbyPage page("9.9;http://127.0.0.1:1/");
    const std::string program = dir.file("hall");
    std::filesystem::copy_file(HALL_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    hall::test::writeFile(dir.file("parla.ini"),
                          "[HALL]\nVERSION=1.0\nLOBBY_URL=" + page.url() + "\n");
    const std::string run = dir.file("run");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ChildProcess lobby(
        program, {}, dir.path(),
        {"XDG_RUNTIME_DIR=" + run,
         "LD_LIBRARY_PATH=" + std::filesystem::path(HALL_PROGRAM).parent_path().string()},
        "lobby");
    ASSERT_TRUE(lobby.started());
    std::vector<std::string> boxes;
    ASSERT_TRUE(pollUntil(
        [&] {
            boxes = hall::test::visibleWindowsNamed("hall");
            return !boxes.empty() || !lobby.running();
        },
        60000))
        << hall::test::readFile(dir.file("lobby.out")).value_or("");
    const std::string output = hall::test::readFile(dir.file("lobby.out")).value_or("");
    EXPECT_EQ(boxes.size(), 1u) << output;
    EXPECT_EQ(page.loads(), 1);
    EXPECT_TRUE(lobby.running()) << "the lobby ended early:\n" << output;
    EXPECT_EQ(hall::test::visibleWindowsNamed("Rivo音乐社区 - 大厅").size(), 1u);
    lobby.stop();
}

}  // namespace

}  // namespace parla::hall::test
