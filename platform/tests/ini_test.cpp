/*
 * Checks parsing, lookup and rewriting of INI text. The fixture tests write a file in a temporary
 * folder, call iniGet or iniSet on its path and often compare the whole file, since a set rewrites
 * all of it and not just one line. The last two tests parse text in memory and look at the entries
 * themselves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/IniFile.h"
#include "testsupport/TempDir.h"

namespace parla::platform::test {

namespace {

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
  protected:
    void SetUp() override { path_ = (dir_ / "parla.ini").string(); }

    // Binary mode keeps \r\n and \n as given. The temporary stream closes at the end of the
    // statement, so the text is in the file before the next call reads it.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    testsupport::TempDir tmp_{"ini_test"};
    // Must stay below tmp_: members are initialised in declaration order, and this one takes its
    // path from tmp_.
    fs::path dir_ = tmp_.path();
    std::string path_;
};

TEST_F(IniFileTest, LookupRules) {
    write(
        "TOP=1\r\n"
        "[ROOM]\r\n"
        "LOG=0\r\n"
        "#VDEVICE=2\r\n"
        "vdevice=5\r\n"
        "  IP=10.0.0.1  \r\n"
        "PORT = 8000\r\n"
        "LOG=4\r\n"
        "; a comment line\r\n"
        "[HALL]\n"
        "VERSION=1.2=3\n");
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"", "TOP", "1"},            // key before any section: the empty section
        {"ROOM", "TOP", ""},         // ... and not found under ROOM
        {"ROOM", "VDEVICE", "2"},    // commented-out entries are read
        {"ROOM", "vdevice", "5"},    // keys are case-sensitive
        {"room", "LOG", ""},         // sections too
        {"ROOM", "LOG", "0"},        // first match in file order
        {"ROOM", "IP", "10.0.0.1"},  // whole line trimmed
        {"ROOM", "PORT", ""},        // key and value not trimmed further
        {"ROOM", "PORT ", " 8000"}, {"HALL", "VERSION", "1.2=3"},  // split at the first "="
        {"HALL", "LOG", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::iniGet(c.key, c.section, path_), c.value) << c.section << "/" << c.key;
    }
    // A missing file reads like a missing key.
    EXPECT_EQ(platform::iniGet("LOG", "ROOM", path_ + ".missing"), "");
}

TEST_F(IniFileTest, RewriteKeepsCommentsMarkersAndTrailingLines) {
    write(
        "# head comment\n"
        "[ROOM]\n"
        "; about the log\n"
        "LOG=3\n"
        "#VDEVICE=2\n"
        "not a setting\n"
        "CODEC=1\n"
        "# tail comment\n");
    // Changing CODEC also normalises the other lines: live entries and the section header gain a
    // leading space, while comments, the commented-out key and the line without "=" stay as they
    // were.
    ASSERT_TRUE(platform::iniSet("CODEC", "ROOM", "2", path_));
    EXPECT_EQ(read(),
              "# head comment\n"
              " [ROOM]\n"
              "; about the log\n"
              " LOG=3\n"
              "#VDEVICE=2\n"
              "not a setting\n"
              " CODEC=2\n"
              "# tail comment\n");
    // Setting a commented-out key changes its value and keeps it commented out.
    ASSERT_TRUE(platform::iniSet("VDEVICE", "ROOM", "1", path_));
    EXPECT_EQ(platform::iniGet("VDEVICE", "ROOM", path_), "1");
    EXPECT_NE(read().find("#VDEVICE=1\n"), std::string::npos);
    // Reading what was written gives the same entries back.
    const auto again = platform::IniFile::load(path_);
    ASSERT_TRUE(again);
    // Loading drops the leading space that writing adds, so repeated rewrites do not push the
    // lines further right.
    EXPECT_EQ(again->serialize(), read());
}

TEST_F(IniFileTest, SetInsertsAfterSectionOrAppendsSection) {
    write("K=0\n[HALL]\nVERSION=1\n[ROOM]\nLOG=3\n# end\n");
    ASSERT_TRUE(platform::iniSet("VDEVICE", "ROOM", "2", path_));
    ASSERT_TRUE(platform::iniSet("X", "NEW", "y", path_));
    // A new key goes directly below its section header, so VDEVICE lands before LOG. A new section
    // goes after the last entry but before the closing comment, which stays at the end.
    EXPECT_EQ(read(),
              " K=0\n [HALL]\n VERSION=1\n [ROOM]\n VDEVICE=2\n LOG=3\n [NEW]\n X=y\n# end\n");

    write("[HALL]\nVERSION=1\n");
    ASSERT_TRUE(platform::iniSet("VDEVICE", "ROOM", "2", path_));
    EXPECT_EQ(read(), " [HALL]\n VERSION=1\n [ROOM]\n VDEVICE=2\n");
    EXPECT_EQ(platform::iniGet("VDEVICE", "ROOM", path_), "2");
}

TEST_F(IniFileTest, MissingFileIsCreatedUnreadableFileIsNot) {
    // A missing file is treated as an empty one, so both the section and the key are written.
    ASSERT_TRUE(platform::iniSet("CODEC", "ROOM", "1", path_));
    EXPECT_EQ(read(), " [ROOM]\n CODEC=1\n");
    // A directory in the file's place cannot be read: set fails, nothing changes.
    const std::string dirPath = (dir_ / "sub").string();
    fs::create_directories(dirPath);
    EXPECT_FALSE(platform::iniSet("CODEC", "ROOM", "1", dirPath));
    EXPECT_TRUE(fs::is_directory(dirPath));
}

TEST_F(IniFileTest, RefusesValuesThatWouldBreakLines) {
    write("[ROOM]\nLOG=3\n");
    // Each refused input would read back differently: a line break starts a new line, "=" in a key
    // moves the split, and "]" ends the section name early. A key must not be empty either.
    EXPECT_FALSE(platform::iniSet("LOG", "ROOM", "1\n[EVIL]", path_));
    EXPECT_FALSE(platform::iniSet("A=B", "ROOM", "1", path_));
    EXPECT_FALSE(platform::iniSet("", "ROOM", "1", path_));
    EXPECT_FALSE(platform::iniSet("K", "RO]OM", "1", path_));
    // The missing leading spaces show that the file was not rewritten at all.
    EXPECT_EQ(read(), "[ROOM]\nLOG=3\n");
}

TEST(Ini, ValueInSquareBracketsStaysAKeyLine) {
    const auto f = platform::IniFile::parse("[ROOM]\nURL=http://h/[1]\n# see [notes]\nLOG=2\n");
    // The header, URL and LOG are the three entries. The comment line is no entry of its own but
    // is kept with the one that follows it.
    ASSERT_EQ(f.entries().size(), 3u);
    EXPECT_EQ(f.find("ROOM", "URL")->value, "http://h/[1]");
    EXPECT_EQ(f.find("ROOM", "LOG")->value, "2");
    EXPECT_EQ(f.entries()[2].comment, "# see [notes]\n");
}

TEST(Ini, CommentedOutSectionStillStartsASection) {
    const auto f = platform::IniFile::parse("[A]\n;[B]\nK=1\n");
    // K belongs to B, although the header of B is commented out, and the marker survives
    // serialize().
    ASSERT_NE(f.find("B", "K"), nullptr);
    EXPECT_EQ(f.find("A", "K"), nullptr);
    EXPECT_EQ(f.serialize(), " [A]\n;[B]\n K=1\n");
}

}  // namespace

}  // namespace parla::platform::test
