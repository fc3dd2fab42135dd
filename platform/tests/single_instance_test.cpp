/*
 * Checks a marker that tells the first holder of a name from later ones, within a directory the
 * caller gives. The marker lasts until its last holder releases it, whoever created it. The name
 * is turned into a single file name, and the default directory comes from the environment or from
 * a per-user folder under /tmp.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/SingleInstance.h"
#include "testsupport/TempDir.h"

namespace parla::platform::test {

namespace {

namespace fs = std::filesystem;
using platform::SingleInstance;

class SingleInstanceTest : public ::testing::Test {
  protected:
    // Must stay ahead of dir_, which is initialised from it in declaration order.
    testsupport::TempDir tmp_{"single_instance"};
    fs::path dir_ = tmp_.path();
};

TEST_F(SingleInstanceTest, MarkerExistsWhileAnyHolderRuns) {
    const std::string dir = dir_.string();
    SingleInstance a, b, c;
    EXPECT_EQ(a.acquire("PARLA_ROOM Event", dir), SingleInstance::Result::kCreated);
    EXPECT_EQ(b.acquire("PARLA_ROOM Event", dir), SingleInstance::Result::kAlreadyExists);
    // Another name is another marker.
    EXPECT_EQ(c.acquire("PARLA_HALL Event", dir), SingleInstance::Result::kCreated);
    // The creator goes first while b still holds on, so d must still find the marker taken.
    a.release();
    SingleInstance d;
    EXPECT_EQ(d.acquire("PARLA_ROOM Event", dir), SingleInstance::Result::kAlreadyExists);
    b.release();
    d.release();
    EXPECT_EQ(d.acquire("PARLA_ROOM Event", dir), SingleInstance::Result::kCreated);
    EXPECT_TRUE(fs::exists(dir_ / "PARLA_ROOM_Event.lock"));
    EXPECT_EQ(fs::status(dir_ / "PARLA_ROOM_Event.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SingleInstanceTest, NamesBecomeSafeFileNames) {
    EXPECT_EQ(SingleInstance::fileName("PARLA_ROOM Event"), "PARLA_ROOM_Event.lock");
    EXPECT_EQ(SingleInstance::fileName("../x/y"), ".._x_y.lock");
    // Replacing slashes would leave ".." as it is, so an underscore goes in front, before ".lock"
    // is added.
    EXPECT_EQ(SingleInstance::fileName(".."), "_...lock");
    SingleInstance s;
    // The directory is not created on demand; acquire reports failure.
    EXPECT_EQ(s.acquire("x", (dir_ / "missing").string()), SingleInstance::Result::kFailed);
}

TEST_F(SingleInstanceTest, RuntimeDirectoryFallsBackToPrivateTmpDirectory) {
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    EXPECT_EQ(SingleInstance::runtimeDirectory(), dir_.string());
    ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    const std::string fallback = "/tmp/parla-" + std::to_string(::getuid());
    EXPECT_EQ(SingleInstance::runtimeDirectory(), fallback);
    struct stat st {};
    // lstat does not follow a symbolic link, so the mode read belongs to the entry itself.
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::runtimeDirectory(), fallback);
}

}  // namespace

}  // namespace parla::platform::test
