/*
 * Checks that showMessageBox hands its arguments to an installed presenter and returns that
 * presenter's answer, and that without one it prints to standard error and returns kIdOk. A
 * further test checks the form of the program's folder: absolute, with no slash at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/MessageBox.h"
#include "platform/ProgramDirectory.h"

namespace parla::platform::test {

namespace {

TEST(MessageBox, GoesThroughTheInstalledPresenter) {
    struct Box {
        std::string text, caption;
        unsigned flags;
    };
    std::vector<Box> boxes;
    platform::setMessageBoxPresenter([&](const std::string& t, const std::string& c, unsigned f) {
        boxes.push_back({t, c, f});
        // Differs from the kIdOk given without a presenter, so the result proves who answered.
        return platform::kIdCancel;
    });
    EXPECT_EQ(platform::showMessageBox("ERROR:1", "DEMBA", platform::kMbOk), platform::kIdCancel);
    // Removed before the first ASSERT, which could leave the test while the presenter still refers
    // to boxes.
    platform::setMessageBoxPresenter({});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "ERROR:1");
    EXPECT_EQ(boxes[0].caption, "DEMBA");
    EXPECT_EQ(boxes[0].flags, platform::kMbOk);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(platform::showMessageBox("hello", "cap", platform::kMbIconInformation),
              platform::kIdOk);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[cap] hello\n");
    EXPECT_EQ(boxes.size(), 1u);
}

TEST(ProgramDirectory, IsTheDirectoryOfThisTestProgram) {
    const std::string dir = platform::programDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_NE(dir.back(), '/');
    EXPECT_NE(dir.find("/bin"), std::string::npos) << dir;
}

}  // namespace

}  // namespace parla::platform::test
