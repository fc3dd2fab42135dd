#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "TestFiles.h"
#include "hall/HallCore.h"
#include "platform/Process.h"

namespace parla::hall::test {

namespace {

// A lobby core over a folder that holds the stand-in as its room client.
class HandOffTest : public testing::Test {
  protected:
    void SetUp() override {
        // The tests that expect a start leave roomClient at its default, so the link has to carry
        // the name the core starts by default.
        std::filesystem::create_symlink(HALL_TEST_ROOMCLIENT, dir_.file("demba"));
        config_.programDirectory = dir_.path();
        config_.iniPath = dir_.file("parla.ini");
        // Shared memory names are visible to the whole machine, so a name of its own keeps a test
        // from meeting another run's block.
        config_.blockName = hall::test::uniqueBlockName("handoff");
        ::setenv("HALL_TEST_BLOCK", config_.blockName.c_str(), 1);
        ::setenv("HALL_TEST_OUT", out().c_str(), 1);
        log_.open(dir_.file("hall.log"));
        // ERROR lines are still written at level 0, so an empty log in a test means that no error
        // was reported.
        log_.setLevel(0);
    }
    std::string out() const { return dir_.file("seen.txt"); }
    // A log file that was not created reads as empty text, the same as a log without entries.
    std::string logText() const { return readFile(dir_.file("hall.log")).value_or(""); }
    // What the room client read, once it has run.
    std::optional<std::string> seen(int timeoutMs = 20000) {
        // The poll returns as soon as the file exists. Tests that expect no start pass 300 ms and
        // wait that time out in full.
        if (!pollUntil([&] { return std::filesystem::exists(out()); }, timeoutMs)) {
            return std::nullopt;
        }
        return readFile(out());
    }

    TempDir dir_;
    hall::HallConfig config_;
    platform::Log log_;
};

TEST_F(HandOffTest, RecordReachesTheRoomClientZeroTerminatedAndTheRestStays) {
    hall::HallCore core(config_, log_);
    ASSERT_TRUE(core.openBlock());
    auto* bytes = static_cast<char*>(core.block().data());
    // The filling shows which bytes the core writes. Without the terminating zero, reading the
    // record back as a C string would run on into the x bytes.
    std::memset(bytes, 'x', core.block().size());

    const std::string record = R"({"GID":10001,"NICKNAME":"YWxpY2U=","ROOMID":1001})";
    EXPECT_EQ(core.onBeforeNavigate("json::" + record), hall::HandOff::kStarted);
    EXPECT_EQ(std::string(bytes), record);
    // The zero sits at index record.size(), so the next index is the first byte the hand-over must
    // leave alone.
    EXPECT_EQ(bytes[record.size() + 1], 'x');
    EXPECT_EQ(seen(), record);

    // A second, shorter record overwrites the start only.
    std::filesystem::remove(out());
    // The earlier output has to be gone by now, because seen() would otherwise return the first
    // record at once.
    EXPECT_EQ(core.onBeforeNavigate("json::{}"), hall::HandOff::kStarted);
    EXPECT_EQ(seen(), "{}");
    // The two braces and their zero take bytes 0 to 2, so bytes 3 to 6 still hold ID": from the
    // first record.
    EXPECT_EQ(std::string(bytes + 3, 4), record.substr(3, 4));
    EXPECT_EQ(logText(), "");
}

TEST_F(HandOffTest, OtherNavigationsGoOnAndTouchNothing) {
    hall::HallCore core(config_, log_);
    ASSERT_TRUE(core.openBlock());
    auto* bytes = static_cast<char*>(core.block().data());
    // The prefix must match exactly and at the very start: a single colon, capitals or a leading
    // space make the address an ordinary one.
    for (const char* address : {"http://127.0.0.1:8080/pages/lobby.html", "json:{}", "JSON::{}",
                                " json::{}", "about:blank", ""}) {
        EXPECT_EQ(core.onBeforeNavigate(address), hall::HandOff::kNotARequest) << address;
    }
    // A new block is filled with zeros, so a zero first byte shows that nothing was written.
    EXPECT_EQ(bytes[0], '\0');
    EXPECT_FALSE(seen(300).has_value());
}

TEST_F(HandOffTest, RecordsThatDoNotFitAreRefusedAndStartNothing) {
    hall::HallCore core(config_, log_);
    ASSERT_TRUE(core.openBlock());
    auto* bytes = static_cast<char*>(core.block().data());

    // The block has 65536 bytes and one is needed for the zero, so the limit is 65535. The length
    // counts the record without its json:: prefix.
    EXPECT_EQ(core.onBeforeNavigate("json::" + std::string(65536, 'a')), hall::HandOff::kTooLong);
    EXPECT_EQ(bytes[0], '\0');
    EXPECT_FALSE(seen(300).has_value());
    EXPECT_NE(logText().find("ERROR - Launch Demba.Record too long (65536 bytes)."),
              std::string::npos);

    // The longest record that fits fills the block but its last byte.
    const std::string longest(65535, 'b');
    EXPECT_EQ(core.onBeforeNavigate("json::" + longest), hall::HandOff::kStarted);
    EXPECT_EQ(bytes[65534], 'b');
    EXPECT_EQ(bytes[65535], '\0');
    EXPECT_EQ(seen(), longest);
}

TEST_F(HandOffTest, MissingRoomClientLogsTheErrorCode) {
    config_.roomClient = "no-such-room-client";
    hall::HallCore core(config_, log_);
    ASSERT_TRUE(core.openBlock());
    EXPECT_EQ(core.onBeforeNavigate("json::{}"), hall::HandOff::kStartFailed);
    // The number is the errno value of the failed start, 2 for ENOENT. The newline in the pattern
    // keeps a code such as 20 from matching.
    EXPECT_NE(logText().find("ERROR - Launch Demba.CreateProcess.2\n"), std::string::npos)
        << logText();
}

TEST_F(HandOffTest, WithoutABlockNothingStarts) {
    hall::HallCore core(config_, log_);
    EXPECT_EQ(core.onBeforeNavigate("json::{}"), hall::HandOff::kNoBlock);
    EXPECT_FALSE(seen(300).has_value());
}

TEST_F(HandOffTest, BlockIsPrivateToItsUserAndGoesAwayOnClose) {
    hall::HallCore core(config_, log_);
    ASSERT_TRUE(core.openBlock());
    EXPECT_EQ(core.block().size(), 65536u);
    const std::string real = platform::NamedSharedMemory::launchBlockName();
    // The user id in the name gives each user of a machine a separate block.
    EXPECT_EQ(real, "/quellon_ParlaMappingObject." + std::to_string(::getuid()));

    struct stat st {};
    // On Linux a shared memory object shows up as a file under /dev/shm. The block name brings its
    // own leading slash.
    ASSERT_EQ(::stat(("/dev/shm" + config_.blockName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Changing to another user needs root, so this part is skipped for ordinary users.
    if (::geteuid() == 0) {
        // Another user cannot open it at all.
        const pid_t child = ::fork();
        if (child == 0) {
            // The group has to change first, since after setuid the process may no longer change
            // it. Exit code 3 tells a failed switch from a block that could be opened, which gives
            // 1.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(3);
            }
            const int fd = ::shm_open(config_.blockName.c_str(), O_RDONLY, 0);
            ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    core.closeBlock();
    // The name disappears on closeBlock itself, while the core object is still alive.
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + config_.blockName));
}

TEST_F(HandOffTest, BlockThatCannotBeCreatedIsReportedOnStandardOutput) {
    // shm_open does not accept a name with further slashes inside, so creation fails whoever runs
    // the test.
    config_.blockName = "/no/such/block";
    hall::HallCore core(config_, log_);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(core.openBlock());
    const std::string printed = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The error code after the bracket is left open.
    EXPECT_EQ(printed.rfind("Could not create file mapping object (", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');
}

TEST(VersionCheckTest, AnswersDecideTheUpdate) {
    using A = hall::VersionCheck::Action;
    // An answer is split at its first semicolon into version and address; without a semicolon
    // there is no update. Versions are compared as text for equality, not order, so "2.1 " differs
    // from "2.1". For ";" with nothing installed both versions are empty and equal, so the empty
    // address is not even judged. The file name is what follows the last slash, and it is refused
    // when empty or when it holds a backslash, a colon or two dots in a row.
    struct Case {
        const char* answer;
        const char* installed;
        A action;
        const char* fileName;
    } cases[] = {
        {"2.1;http://127.0.0.1:1/dl/setup.sh", "2.1", A::kNone, ""},
        {"2.1;http://127.0.0.1:1/dl/setup.sh", "2.0", A::kUpdate, "setup.sh"},
        {"2.1;http://127.0.0.1:1/dl/setup.sh", "", A::kUpdate, "setup.sh"},
        {"2.1;http://127.0.0.1:1/dl/setup.sh", "2.1 ", A::kUpdate, "setup.sh"},
        {"2.1 http://127.0.0.1:1/dl/setup.sh", "", A::kNone, ""},
        {"", "", A::kNone, ""},
        {";", "", A::kNone, ""},
        {";http://h/a.sh", "1", A::kUpdate, "a.sh"},
        {"2;http://h/a;b.sh", "1", A::kUpdate, "a;b.sh"},
        {"2;http://h/dl/", "1", A::kBadUrl, ""},
        {"2;http://h/dl/a\\b.sh", "1", A::kBadUrl, ""},
        {"2;http://h/dl/c:setup", "1", A::kBadUrl, ""},
        {"2;http://h/dl/..", "1", A::kBadUrl, ""},
        {"2;http://h/dl/setup..sh", "1", A::kBadUrl, ""},
        {"2;setup.sh", "1", A::kUpdate, "setup.sh"},
        {"2;", "1", A::kBadUrl, ""},
    };
    for (const auto& c : cases) {
        const auto check = hall::checkClientVersion(c.answer, c.installed);
        EXPECT_EQ(check.action, c.action) << c.answer << " / " << c.installed;
        EXPECT_EQ(check.fileName, c.fileName) << c.answer;
    }
    const auto split = hall::checkClientVersion("3.0;http://h/x;y/s.sh", "");
    EXPECT_EQ(split.version, "3.0");
    EXPECT_EQ(split.url, "http://h/x;y/s.sh");
    EXPECT_EQ(hall::HallCore::badUrlText("http://h/"), "版本更新的URL错误！\nhttp://h/");
}

TEST(VersionCheckTest, InstalledVersionAndSettingsComeFromTheIniBesideTheLobby) {
    TempDir dir;
    TempDir user;  // no user settings: nothing of the machine's user comes in
    ::setenv("XDG_CONFIG_HOME", user.path().c_str(), 1);
    hall::HallConfig config = hall::loadHallConfig(dir.path(), "");
    EXPECT_EQ(config.iniPath, dir.file("parla.ini"));
    EXPECT_EQ(config.lobbyUrl, "http://127.0.0.1:8080/pages/lobby.html");
    EXPECT_EQ(config.keyring, dir.file("parla-updates.gpg"));
    EXPECT_EQ(config.blockName, platform::NamedSharedMemory::launchBlockName());
    EXPECT_EQ(hall::installedVersion(config.iniPath), "");

    platform::Log log;
    hall::HallCore core(config, log);
    // Without a settings file the installed version is empty, so a version in the answer differs
    // from it and means an update.
    EXPECT_EQ(core.checkVersion("1.0;http://h/s.sh").action, hall::VersionCheck::Action::kUpdate);

    writeFile(config.iniPath,
              "[ROOM]\nVERSION=9\n[HALL]\nVERSION=1.0\nLOBBY_URL=http://127.0.0.1:9/l.html\n"
              "KEYRING=keys/trusted.gpg\n");
    // The same core now answers differently: the installed version is read from the file at each
    // check, not kept from construction. The VERSION under ROOM does not count.
    EXPECT_EQ(core.checkVersion("1.0;http://h/s.sh").action, hall::VersionCheck::Action::kNone);
    config = hall::loadHallConfig(dir.path(), "");
    EXPECT_EQ(config.lobbyUrl, "http://127.0.0.1:9/l.html");
    EXPECT_EQ(config.keyring, dir.file("keys/trusted.gpg"));
    // An address passed as argument wins over the one in the settings file; an empty argument
    // leaves the file's in force.
    EXPECT_EQ(hall::loadHallConfig(dir.path(), "http://127.0.0.1:7/x.html").lobbyUrl,
              "http://127.0.0.1:7/x.html");
    writeFile(config.iniPath, "[HALL]\nKEYRING=/etc/parla/keys.gpg\n");
    EXPECT_EQ(hall::loadHallConfig(dir.path(), "").keyring, "/etc/parla/keys.gpg");
    ::unsetenv("XDG_CONFIG_HOME");
}

// Without a parla.ini beside the lobby the user's one is read; the installed
// version still comes from beside the lobby, so a user file cannot claim one.
TEST(VersionCheckTest, UserSettingsWhenNoIniBesideTheLobby) {
    TempDir dir;
    TempDir user;
    ::setenv("XDG_CONFIG_HOME", user.path().c_str(), 1);
    std::filesystem::create_directories(user.file("parla"));
    writeFile(user.file("parla/parla.ini"),
              "[HALL]\nLOBBY_URL=http://127.0.0.1:9/u.html\nVERSION=7\nKEYRING=k.gpg\n");
    const hall::HallConfig config = hall::loadHallConfig(dir.path(), "");
    EXPECT_EQ(config.lobbyUrl, "http://127.0.0.1:9/u.html");
    // A relative keyring is taken from the lobby's folder even when the setting comes from the
    // user's file.
    EXPECT_EQ(config.keyring, dir.file("k.gpg"));
    EXPECT_EQ(config.iniPath, dir.file("parla.ini"));
    EXPECT_EQ(hall::installedVersion(config.iniPath), "");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(ProcessTest, OwnDirectoryIsSearchedBeforePath) {
    TempDir dir;
    // The folder is still empty, so the search falls through to PATH.
    const std::string fromPath = platform::findProgram("sh", dir.path());
    EXPECT_EQ(fromPath.front(), '/');
    writeFile(dir.file("sh"), "#!/bin/sh\n");
    EXPECT_EQ(platform::findProgram("sh", dir.path()), fromPath);  // not executable
    std::filesystem::permissions(dir.file("sh"), std::filesystem::perms::owner_all);
    EXPECT_EQ(platform::findProgram("sh", dir.path()), dir.file("sh"));
    EXPECT_EQ(platform::findProgram("no-such-program-here", dir.path()), "");
    EXPECT_EQ(platform::startProgram("no-such-program-here", {}, dir.path()), ENOENT);
}

}  // namespace

}  // namespace parla::hall::test
