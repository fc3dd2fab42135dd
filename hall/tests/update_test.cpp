/*
 * Exercises the update download from progress arithmetic to the start of the installer. The first
 * test feeds an UpdateSession numbers directly; the others serve files from a local FileServer and
 * let run() pump the session's queue until it fails or completes, then call install(). Two signing
 * keys are shared by the suite, while folders, server, log and message box recorder are new for
 * each test. Results are judged by the Outcome, the log text, the recorded boxes, the files left
 * in the lobby folder and a marker written by installers that really ran.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "TestFiles.h"
#include "UpdateFixture.h"
#include "hall/HallCore.h"
#include "hall/UpdateSession.h"
#include "platform/MessageBox.h"

namespace parla::hall::test {

namespace {

TEST(UpdateStatusTest, StatusLineAndProgressSteps) {
    EXPECT_EQ(hall::updateStatusText("http://h/s.sh", 2047, 10240), "http://h/s.sh \t 1KB / 10KB");
    // Counts are cut to whole KB: 4294967294 / 1024 gives 4194303, the remainder dropped.
    EXPECT_EQ(hall::updateStatusText("u", 0xFFFFFFFEu, 0xFFFFFFFEu), "u \t 4194303KB / 4194303KB");
    const std::string longUrl = "http://h/" + std::string(200, 'a');
    // The address alone is 209 bytes, so the 128-byte limit leaves no room for the counts.
    EXPECT_EQ(hall::updateStatusText(longUrl, 1, 2), longUrl.substr(0, 128));
    // Never cut inside a character.
    const std::string wide = std::string(127, 'a') + "大";
    // The character takes three bytes in UTF-8, so a plain cut at 128 would keep only its first
    // byte; the text ends at 127 instead.
    EXPECT_EQ(hall::updateStatusText(wide, 1, 2), std::string(127, 'a'));

    platform::ThreadMessageQueue queue;
    platform::Log log;
    hall::UpdateSession s({"http://h/s.sh", "/tmp", "s.sh", "", "gpgv"}, queue, log);
    using K = hall::ProgressStep::Kind;
    // Only the failure value in both arguments ends the dialog; with another total, as on the next
    // line, it counts as ordinary progress.
    EXPECT_EQ(s.onProgress(hall::kDownloadFailed, hall::kDownloadFailed).kind, K::kEnd);
    EXPECT_EQ(s.onProgress(hall::kDownloadFailed, 5).kind, K::kShow);
    // A total of 0 gives no percentage to divide by, so the step is ignored.
    EXPECT_EQ(s.onProgress(100, 0).kind, K::kIgnore);
    auto half = s.onProgress(0x7FFFFFFEu, 0xFFFFFFFEu);  // overflows 32-bit arithmetic
    // 2147483646 * 100 / 4294967294 is just under 50 and rounds down to 49.
    EXPECT_EQ(half.percent, 49u);
    EXPECT_FALSE(half.complete);
    EXPECT_EQ(half.status, "http://h/s.sh \t 2097151KB / 4194303KB");
    auto full = s.onProgress(0xFFFFFFFEu, 0xFFFFFFFEu);
    EXPECT_EQ(full.percent, 100u);
    EXPECT_TRUE(full.complete);
    // The session has already reported completion above, so a second full count must not trigger
    // another install.
    EXPECT_FALSE(s.onProgress(10, 10).complete);  // only once
}

// One key, a keyring, and a server with signed, tampered, unsigned and
// otherwise-signed installers. Each installer is a script that leaves a mark.
class UpdateTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        key_ = new hall::test::SigningKey("Parla Updates <updates@parla.invalid>");
        stranger_ = new hall::test::SigningKey("Someone Else <else@parla.invalid>");
    }
    static void TearDownTestSuite() {
        delete key_;
        delete stranger_;
    }

    // A failed ASSERT here makes GoogleTest skip the test body. Only the "dl" subfolder is served,
    // so a test can keep helper files beside it that no download can reach.
    void SetUp() override {
        ASSERT_TRUE(key_->ok());
        ASSERT_TRUE(stranger_->ok());
        std::filesystem::create_directory(served_.file("dl"));
        server_ = std::make_unique<hall::test::FileServer>(served_.path() + "/dl");
        log_.open(lobby_.file("hall.log"));
        // Boxes are recorded as caption|text|flags and answered with OK at once, so none waits for
        // a user. The lambda holds this, so TearDown must put the old presenter back before the
        // fixture is destroyed.
        previous_ = platform::setMessageBoxPresenter(
            [this](const std::string& text, const std::string& caption, unsigned flags) {
                std::lock_guard lock(boxMutex_);
                boxes_.push_back(caption + "|" + text + "|" + std::to_string(flags));
                return platform::kIdOk;
            });
    }
    void TearDown() override { platform::setMessageBoxPresenter(previous_); }

    std::string marker() const { return lobby_.file("installer-ran"); }
    // An installer script of about `padding` bytes that writes the marker.
    std::string makeInstaller(const std::string& name, std::size_t padding = 0) {
        const std::string path = served_.file("dl/" + name);
        // The padding sits in a comment after "exit 0": it makes the file larger without changing
        // what the script does.
        writeFile(path, "#!/bin/sh\necho ran > " + hall::test::shellQuoted(marker()) +
                            "\nexit 0\n#" + std::string(padding, 'p') + "\n");
        return path;
    }

    // install stays empty unless a step was complete; status and percents grow together, one entry
    // for each shown step.
    struct Outcome {
        bool ended = false;  // the dialog ended on a failure message
        std::optional<hall::UpdateSession::InstallResult> install;
        std::vector<std::string> status;
        std::vector<unsigned> percents;
    };
    // Drives a session as the update dialog does.
    Outcome run(const std::string& name) {
        const std::string url = server_->url(name);
        // The keyring passed is that of key_ alone, so a signature by stranger_ has no matching
        // key.
        hall::UpdateRequest request{url, lobby_.path(), hall::installerFileName(url),
                                    key_->keyring(), "gpgv"};
        platform::ThreadMessageQueue queue;
        hall::UpdateSession session(request, queue, log_);
        session.start();
        Outcome o;
        platform::Message m;
        // If get returns false the loop ends with ended false and install empty, which fails the
        // callers' checks instead of hanging.
        while (queue.get(m, 0, 0, 60000)) {
            EXPECT_EQ(m.msg, hall::kMsgDownloadProgress);
            const auto step = session.onProgress(static_cast<std::uint32_t>(m.wParam),
                                                 static_cast<std::uint32_t>(m.lParam));
            if (step.kind == hall::ProgressStep::Kind::kEnd) {
                o.ended = true;
                break;
            }
            // Recorded before the completion check, so the final 100 percent step is in the lists
            // too.
            if (step.kind == hall::ProgressStep::Kind::kShow) {
                o.status.push_back(step.status);
                o.percents.push_back(step.percent);
            }
            if (step.complete) {
                // The last progress message may be handled before the session has finished, so
                // wait for that before install().
                EXPECT_TRUE(pollUntil([&] { return session.finished(); }, 60000));
                o.install = session.install();
                break;
            }
        }
        return o;
    }
    std::string logText() const { return readFile(lobby_.file("hall.log")).value_or(""); }
    // Files of the lobby folder other than its log and the marker.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        // Directory order is unspecified; the expected lists hold at most one name, so no sorting
        // is needed.
        for (const auto& e : std::filesystem::directory_iterator(lobby_.path())) {
            const std::string n = e.path().filename().string();
            if (n != "hall.log" && n != "installer-ran") {
                names.push_back(n);
            }
        }
        return names;
    }

    static hall::test::SigningKey* key_;
    static hall::test::SigningKey* stranger_;
    TempDir served_;
    TempDir lobby_;
    // Declared after served_, so it is destroyed before the folder it serves from.
    std::unique_ptr<hall::test::FileServer> server_;
    platform::Log log_;
    platform::MessageBoxPresenter previous_;
    std::mutex boxMutex_;
    std::vector<std::string> boxes_;
};

hall::test::SigningKey* UpdateTest::key_ = nullptr;
hall::test::SigningKey* UpdateTest::stranger_ = nullptr;

TEST_F(UpdateTest, SignedInstallerOf50MegabytesDownloadsAndStarts) {
    // 50u << 20 is 52428800 bytes of padding, so the final line reads at least 51200KB.
    const std::string path = makeInstaller("parla-setup.sh", 50u << 20);
    ASSERT_TRUE(key_->detachSign(path, path + ".sig"));
    const auto size = std::filesystem::file_size(path);

    const Outcome o = run("parla-setup.sh");
    ASSERT_EQ(o.install, hall::UpdateSession::InstallResult::kStarted) << logText();
    EXPECT_FALSE(o.ended);
    ASSERT_FALSE(o.status.empty());
    const std::string url = server_->url("parla-setup.sh");
    // "<address> \t <n>KB / <m>KB"
    const auto wellFormed = [&](const std::string& line) {
        const std::string head = url + " \t ";
        if (line.rfind(head, 0) != 0) {
            return false;
        }
        unsigned now = 0, total = 0;
        char tail = 0;
        // A result of 2 means %c found nothing after the second number. Rebuilding the text then
        // catches what sscanf lets pass, such as leading zeros or a wrong final "KB".
        return std::sscanf(line.c_str() + head.size(), "%uKB / %uKB%c", &now, &total, &tail) == 2 &&
               line.substr(head.size()) ==
                   std::to_string(now) + "KB / " + std::to_string(total) + "KB";
    };
    for (const auto& s : o.status) {
        EXPECT_TRUE(wellFormed(s)) << s;
    }
    EXPECT_EQ(o.status.back(), url + " \t " + std::to_string(size / 1024) + "KB / " +
                                   std::to_string(size / 1024) + "KB");
    EXPECT_EQ(o.percents.back(), 100u);
    // kStarted only says that the process was launched; the script writes its marker in its own
    // time, hence the polling.
    EXPECT_TRUE(pollUntil([&] { return std::filesystem::exists(marker()); }));

    struct stat st {};
    ASSERT_EQ(::stat(lobby_.file("parla-setup.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The downloaded signature must be gone once it has served its purpose.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"parla-setup.sh"});
    EXPECT_EQ(logText(), "");
}

TEST_F(UpdateTest, InstallersWithoutAGoodSignatureAreNeverStarted) {
    const std::string tampered = makeInstaller("tampered.sh");
    ASSERT_TRUE(key_->detachSign(tampered, tampered + ".sig"));
    // Changed after signing, so the signature no longer matches the content.
    writeFile(tampered, readFile(tampered).value() + "echo more\n");
    makeInstaller("unsigned.sh");
    const std::string stranger = makeInstaller("stranger.sh");
    ASSERT_TRUE(stranger_->detachSign(stranger, stranger + ".sig"));
    // A signed message of other content in place of the detached signature.
    const std::string inlined = makeInstaller("inline.sh");
    const std::string other = served_.file("other.sh");
    writeFile(other, "#!/bin/sh\necho other\n");
    // This signature is good and by the right key, but covers the text of other.sh; accepting it
    // would let any signed message vouch for any installer.
    ASSERT_TRUE(key_->signInline(other, inlined + ".sig"));
    const std::string garbage = makeInstaller("garbage.sh");
    writeFile(garbage + ".sig", std::string(1000, 'g'));

    for (const char* name :
         {"tampered.sh", "unsigned.sh", "stranger.sh", "inline.sh", "garbage.sh"}) {
        const Outcome o = run(name);
        EXPECT_EQ(o.install, hall::UpdateSession::InstallResult::kNotVerified) << name;
        // The log grows over the five runs, so each entry is found by its own path.
        EXPECT_NE(logText().find("ERROR - Launch Setup.Signature not verified." +
                                 lobby_.file(name) + "\n"),
                  std::string::npos)
            << name << "\n"
            << logText();
        EXPECT_FALSE(std::filesystem::exists(marker())) << name;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << name;
    }
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(UpdateTest, FailedDownloadShowsTheBoxAndEndsTheDialog) {
    const Outcome o = run("missing.sh");
    EXPECT_TRUE(o.ended);
    EXPECT_FALSE(o.install.has_value());
    ASSERT_EQ(boxes_.size(), 1u);
    // The caption holds the error text and the message body holds the address.
    EXPECT_EQ(boxes_[0], "版本更新的URL错误！|" + server_->url("missing.sh") + "|16");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpdateTest, InstallerThatCannotStartIsLoggedWithItsPath) {
    // A signed file that is no program: it verifies but cannot be started.
    const std::string path = served_.file("dl/notaprogram.bin");
    // With neither "#!" nor an executable header, the system cannot run the file.
    writeFile(path, std::string(100, '\x01'));
    ASSERT_TRUE(key_->detachSign(path, path + ".sig"));
    const Outcome o = run("notaprogram.bin");
    EXPECT_EQ(o.install, hall::UpdateSession::InstallResult::kStartFailed);
    // 8 is ENOEXEC on Linux, the error for an unrecognised executable format.
    EXPECT_NE(logText().find("ERROR - Launch Setup.CreateProcess." +
                             lobby_.file("notaprogram.bin") + ".ErrorCode:8\n"),
              std::string::npos)
        << logText();
}

}  // namespace

}  // namespace parla::hall::test
