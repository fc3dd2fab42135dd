// Where "parla.ini" and the client logs go, on real folders. A read-only
// folder is only read-only for an ordinary user (root passes access(2) and
// writes anyway), so as root this program first becomes the unprivileged
// user "nobody" and makes its folders itself.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/IniFile.h"
#include "platform/Log.h"
#include "platform/UserFolders.h"
#include "testsupport/TempDir.h"

namespace parla::platform::test {

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets or clears an environment variable for one test and puts it back after.
class EnvVar {
  public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~EnvVar() { set(old_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

  private:
    void set(const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name_, v->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

class UserFoldersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Root passes every access(2) write check: the table would not test anything.
        ASSERT_NE(::getuid(), 0u) << "the test runs as an ordinary user (main() drops root)";
        fs::create_directories(root_ / "cwd");
        program_ = root_ / "program";
        fs::create_directories(program_);
        ASSERT_EQ(::chdir((root_ / "cwd").c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(::chdir(cwd_.c_str()), 0);
        // Folders made read-only by a case must be writable again to be removed.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec);
             it != fs::recursive_directory_iterator(); ++it) {
            ::chmod(it->path().c_str(), 0700);
        }
        ::chmod(program_.c_str(), 0700);
    }

    testsupport::TempDir tmp_{"user-folders-test"};
    const fs::path root_ = tmp_.path();
    fs::path program_;
    fs::path cwd_ = fs::current_path();
};

enum class Folder { kWritable, kReadOnly };
enum class File { kPresent, kMissing, kReadOnly };
enum class Var { kSet, kUnset, kRelative };
enum class Where { kProgram, kConfig, kHomeConfig };
enum class LogWhere { kCwd, kState, kHomeState };

struct Case {
    const char* name;
    Folder folder;
    File file;
    Var xdg;
    bool home;  // HOME set
    Where settings;
    bool defaults;  // the program folder's file is read for keys the user file lacks
    bool setOk;
    LogWhere log;
};

// The program folder's file holds VERSION and LOG; the user's file, where one
// exists beforehand, holds LOG only.
const Case kCases[] = {
    {"writable folder with its file: as from the build folder", Folder::kWritable, File::kPresent,
     Var::kSet, true, Where::kProgram, false, true, LogWhere::kCwd},
    {"writable folder without the file", Folder::kWritable, File::kMissing, Var::kSet, true,
     Where::kConfig, false, true, LogWhere::kCwd},
    {"writable folder without the file, no XDG variables", Folder::kWritable, File::kMissing,
     Var::kUnset, true, Where::kHomeConfig, false, true, LogWhere::kCwd},
    {"writable folder, file read-only", Folder::kWritable, File::kReadOnly, Var::kSet, true,
     Where::kConfig, true, true, LogWhere::kCwd},
    {"read-only folder with its file: installed", Folder::kReadOnly, File::kPresent, Var::kSet,
     true, Where::kConfig, true, true, LogWhere::kState},
    {"read-only folder with its file, no XDG variables", Folder::kReadOnly, File::kPresent,
     Var::kUnset, true, Where::kHomeConfig, true, true, LogWhere::kHomeState},
    {"read-only folder, relative XDG variables are ignored", Folder::kReadOnly, File::kPresent,
     Var::kRelative, true, Where::kHomeConfig, true, true, LogWhere::kHomeState},
    {"read-only folder without the file", Folder::kReadOnly, File::kMissing, Var::kSet, true,
     Where::kConfig, false, true, LogWhere::kState},
    {"read-only folder, no XDG variables and no HOME", Folder::kReadOnly, File::kPresent,
     Var::kUnset, false, Where::kProgram, false, false, LogWhere::kCwd},
};

TEST_F(UserFoldersTest, SettingsAndLogPlaces) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const fs::path caseRoot = root_ / ("case" + std::to_string(&c - kCases));
        const fs::path programFolder = caseRoot / "program";
        const fs::path home = caseRoot / "home";
        const fs::path xdgConfig = caseRoot / "xdg-config";
        const fs::path xdgState = caseRoot / "xdg-state";
        fs::create_directories(programFolder);
        fs::create_directories(home);
        const fs::path own = programFolder / "parla.ini";
        const std::string ownText = "[HALL]\nVERSION=9.9\n[ROOM]\nLOG=1\n";
        if (c.file != File::kMissing) {
            writeFile(own, ownText);
        }
        // An installed file is not the user's to write either.
        if (c.file == File::kReadOnly ||
            (c.file == File::kPresent && c.folder == Folder::kReadOnly)) {
            ASSERT_EQ(::chmod(own.c_str(), 0444), 0);
        }
        if (c.folder == Folder::kReadOnly) {
            ASSERT_EQ(::chmod(programFolder.c_str(), 0555), 0);
        }
        std::optional<std::string> config, state;
        if (c.xdg == Var::kSet) {
            config = xdgConfig.string();
            state = xdgState.string();
        } else if (c.xdg == Var::kRelative) {
            config = "xdg-config";
            state = "xdg-state";
        }
        EnvVar configVar("XDG_CONFIG_HOME", config);
        EnvVar stateVar("XDG_STATE_HOME", state);
        EnvVar homeVar("HOME", c.home ? std::optional<std::string>(home.string()) : std::nullopt);

        const fs::path expected = c.settings == Where::kProgram  ? own
                                  : c.settings == Where::kConfig ? xdgConfig / "parla/parla.ini"
                                                                 : home / ".config/parla/parla.ini";
        const auto s = platform::SettingsFile::locate(programFolder.string());
        EXPECT_EQ(s.path(), expected.string());
        EXPECT_EQ(s.inUserFolder(), c.settings != Where::kProgram);
        EXPECT_EQ(s.defaultsPath(), c.defaults ? own.string() : std::string());

        // Reading: the user's entries first, the installed ones for the rest.
        const bool ownReadable = c.file != File::kMissing;
        EXPECT_EQ(s.get("VERSION", "HALL"),
                  ownReadable && (c.defaults || c.settings == Where::kProgram) ? "9.9" : "");
        if (s.inUserFolder()) {
            fs::create_directories(expected.parent_path());
            writeFile(expected, "[ROOM]\nLOG=2\n");
            EXPECT_EQ(s.get("LOG", "ROOM"), "2");
            EXPECT_EQ(s.get("VERSION", "HALL"), c.defaults ? "9.9" : "");
            fs::remove_all(expected.parent_path());
        }

        // Writing: to path() only; the user's folder is made, mode 0700.
        EXPECT_EQ(s.set("VDEVICE", "ROOM", "3"), c.setOk);
        if (c.setOk) {
            EXPECT_EQ(platform::iniGet("VDEVICE", "ROOM", expected.string()), "3");
        }
        if (s.inUserFolder() && c.setOk) {
            EXPECT_EQ(modeOf(expected.parent_path()), 0700u);
        }
        if (c.file != File::kMissing && c.settings != Where::kProgram) {
            EXPECT_EQ(readFile(own), ownText) << "the program folder's file was changed";
        }
        if (c.file == File::kMissing) {
            EXPECT_FALSE(fs::exists(own));
        }

        // Logs: opened where logFilePath says, and a line lands there.
        const fs::path logExpected = c.log == LogWhere::kCwd ? root_ / "cwd" / "hall.log"
                                     : c.log == LogWhere::kState
                                         ? xdgState / "parla/hall.log"
                                         : home / ".local/state/parla/hall.log";
        const std::string logPath = platform::logFilePath("hall.log", programFolder.string());
        EXPECT_EQ(fs::absolute(logPath).lexically_normal(), logExpected);
        {
            platform::Log log;
            ASSERT_TRUE(log.open(logPath));
            log.write(platform::Log::kError, "case line");
        }
        EXPECT_NE(readFile(logExpected).find("ERROR - case line"), std::string::npos);
        if (c.log != LogWhere::kCwd) {
            EXPECT_EQ(modeOf(logExpected.parent_path()), 0700u);
        }
        fs::remove(root_ / "cwd" / "hall.log");
    }
}

// A file given by path (tests, a chosen file) is changed but never made, as
// the file beside the program; the user's file is made on the first write.
TEST_F(UserFoldersTest, WhoMakesAMissingFile) {
    const fs::path given = root_ / "given.ini";
    const platform::SettingsFile plain(given.string());
    EXPECT_FALSE(plain.set("CODEC", "ROOM", "1"));
    EXPECT_FALSE(fs::exists(given));
    writeFile(given, "; kept\n[ROOM]\nCODEC=0\n");
    EXPECT_TRUE(plain.set("CODEC", "ROOM", "2"));
    EXPECT_EQ(plain.get("CODEC", "ROOM"), "2");
    EXPECT_NE(readFile(given).find("; kept"), std::string::npos);

    EnvVar configVar("XDG_CONFIG_HOME", (root_ / "deep/er/config").string());
    const auto user = platform::SettingsFile::locate(program_.string());
    ASSERT_TRUE(user.inUserFolder());
    EXPECT_TRUE(user.set("CODEC", "ROOM", "1"));
    EXPECT_EQ(readFile(root_ / "deep/er/config/parla/parla.ini"), " [ROOM]\n CODEC=1\n");
    // Folders above the user's one are made too, 0700 like it.
    EXPECT_EQ(modeOf(root_ / "deep/er/config"), 0700u);
}

// A user folder that cannot be made: the write fails, the log falls back to
// the current folder rather than being lost.
TEST_F(UserFoldersTest, UserFolderThatCannotBeMade) {
    const fs::path locked = root_ / "locked";
    fs::create_directories(locked);
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(program_.c_str(), 0555), 0);
    EnvVar configVar("XDG_CONFIG_HOME", (locked / "config").string());
    EnvVar stateVar("XDG_STATE_HOME", (locked / "state").string());
    const auto s = platform::SettingsFile::locate(program_.string());
    EXPECT_FALSE(s.set("CODEC", "ROOM", "1"));
    EXPECT_EQ(platform::logFilePath("demba.log", program_.string()), "demba.log");
    EXPECT_FALSE(fs::exists(locked / "config"));
}

}  // namespace

}  // namespace parla::platform::test

using ::parla::platform::test::kNobody;

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::getuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            std::perror("cannot become an ordinary user");
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
