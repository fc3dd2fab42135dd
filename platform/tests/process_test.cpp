/*
 * Starts real child processes by path, by command line and through PATH, and looks for them by
 * process name from outside. A child's start and end are polled for, since neither need show at
 * once.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "testsupport/TempDir.h"

namespace parla::platform::test {

namespace {

// The condition is tested before the deadline, so one that already holds returns without sleeping;
// otherwise it is retried about every 10 ms for 10 s.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = platform::steadyClock().nowMs() + 10000;
    while (!done()) {
        if (platform::steadyClock().nowMs() > deadline) {
            return false;
        }
        platform::sleepMs(10);
    }
    return true;
}

TEST(Process, SpawnsFromPathAndSeesItRunning) {
    // A copy of sleep under a name nothing else uses.
    const testsupport::TempDir tmp("parla-proc");
    const std::filesystem::path dir = tmp.path();
    // Unique per test process, so that parallel runs do not see each other.
    const std::string name = "napper-" + std::to_string(::getpid() % 100000000);
    // The name has at most 15 characters, 7 of prefix and 8 digits, which is as much as Linux
    // keeps of a thread's command name.
    const auto program = dir / name;
    std::filesystem::copy_file("/bin/sleep", program,
                               std::filesystem::copy_options::overwrite_existing);
    // Without this check, a later match could come from some other process.
    EXPECT_FALSE(platform::isProcessRunning(name));
    ASSERT_TRUE(platform::spawnCommandLine(program.string() + " 2"));
    EXPECT_TRUE(eventually([&] { return platform::isProcessRunning(name); }));
    EXPECT_TRUE(eventually([&] { return !platform::isProcessRunning(name); }))
        << "the child ends and is reaped";
}

TEST(Process, MissingProgramsAndEmptyLinesFail) {
    EXPECT_FALSE(platform::spawnProgram("parla-no-such-program", {}));
    EXPECT_FALSE(platform::spawnProgram("/nonexistent/dir/prog", {}));
    EXPECT_FALSE(platform::spawnCommandLine("   "));
    EXPECT_TRUE(platform::spawnProgram("true", {}));  // found on PATH
}

}  // namespace

}  // namespace parla::platform::test
