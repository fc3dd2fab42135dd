// Runs the room client program itself on an X display: its start-up boxes
// must reach the screen, and --help must answer without one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hall/tests/ChildProcess.h"
#include "hall/tests/TestFiles.h"
#include "hall/tests/XWindows.h"
#include "platform/SingleInstance.h"

namespace parla::room::test {

namespace {

using hall::test::ChildProcess;
using hall::test::pollUntil;
using hall::test::readFile;
using hall::test::TempDir;

TEST(RoomClientProgram, HelpPrintsTheUsageAndEndsWithZero) {
    TempDir dir;
    for (const char* flag : {"--help", "-h"}) {
        ChildProcess demba(DEMBA_PROGRAM, {flag}, dir.path(), {}, "demba");
        ASSERT_TRUE(demba.started());
        EXPECT_EQ(demba.wait(20000), 0) << flag;
        const std::string out = readFile(dir.file("demba.out")).value_or("");
        EXPECT_EQ(out.rfind("usage: demba\n", 0), 0u) << out;
        EXPECT_NE(out.find("parla.ini"), std::string::npos) << out;
    }
}

// With another room client marked as running (and no MM switch), the box
// "提示" shows on the display and waits; Enter closes it and the program ends.
TEST(RoomClientProgram, SecondRoomClientShowsItsBoxOnTheDisplay) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on a virtual X display";
    TempDir dir;
    // A copy of its own, so that no parla.ini beside the built program counts.
    const std::string program = dir.file("demba");
    std::filesystem::copy_file(DEMBA_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    const std::string run = dir.file("run");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    platform::SingleInstance running;
    ASSERT_EQ(running.acquire("PARLA_ROOM Event", run), platform::SingleInstance::Result::kCreated);

    ChildProcess demba(
        program, {}, dir.path(),
        {"XDG_RUNTIME_DIR=" + run,
         "LD_LIBRARY_PATH=" + std::filesystem::path(DEMBA_PROGRAM).parent_path().string()},
        "demba");
    ASSERT_TRUE(demba.started());
    std::vector<std::string> boxes;
    ASSERT_TRUE(pollUntil(
        [&] {
            boxes = hall::test::visibleWindowsNamed("提示");
            return !boxes.empty() || !demba.running();
        },
        30000));
    ASSERT_EQ(boxes.size(), 1u) << readFile(dir.file("demba.out")).value_or("");
    EXPECT_TRUE(demba.running());
    // The box waits for its button; the launch block was never looked at.
    EXPECT_EQ(readFile(dir.file("demba.log")), std::nullopt);

    ASSERT_TRUE(hall::test::pressKeyIn(boxes[0], "Return"));
    EXPECT_EQ(demba.wait(20000), 1);
    EXPECT_TRUE(hall::test::visibleWindowsNamed("提示").empty());
}

}  // namespace

}  // namespace parla::room::test
