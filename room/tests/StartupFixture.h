// Shared by the start-up tests: a private settings file, log, runtime
// directory and launch block per test, and a recording message-box presenter.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LoopbackPort.h"
#include "platform/Base64.h"
#include "platform/MessageBox.h"
#include "platform/NamedSharedMemory.h"
#include "platform/SingleInstance.h"
#include "room/app/CdembaApp.h"
#include "testsupport/TempDir.h"

namespace parla::room::test {

// One call of the message-box presenter, kept so that a test can check what the user would have
// seen.
struct RecordedBox {
    std::string text, caption;
    unsigned flags = 0;
};

// A launch record as the lobby page hands it over.
inline nlohmann::json launchRecord(const std::string& checkUrl, const std::string& token,
                                   int gid = 10001, int roomId = 1001) {
    // Text values travel as Base64, while the numbers and the token are stored as they are.
    const auto b = [](const std::string& s) { return platform::base64Encode(s); };
    return nlohmann::json{{"GID", gid},
                          {"NICKGID", gid},
                          {"NICKNAME", b("alice")},
                          {"TOKEN", token},
                          {"CHECK_URL", b(checkUrl)},
                          {"BADGE_URL", b("http://127.0.0.1/badge")},
                          {"GIFT_URL", b("http://127.0.0.1/gift")},
                          {"CONSUME_URL", b("http://127.0.0.1/consume")},
                          {"PERSIST_URL", b("http://127.0.0.1/persist")},
                          {"BANNER_URL", b("http://127.0.0.1/banner")},
                          {"HORN_URL", b("http://127.0.0.1/horn")},
                          {"PRV_URL", b("http://127.0.0.1/prv")},
                          {"PUB_URL", b("http://127.0.0.1/pub")},
                          {"USERDETAIL_URL", b("http://127.0.0.1/detail")},
                          {"SERVERID", 1},
                          {"ROOMID", roomId},
                          {"ROOMNAME", b("Lobby Room")}};
}

// A complete answer of the check service in the same encoding as launchRecord: text in Base64,
// numbers plain. It is returned by value, so a test can alter fields of its own copy.
inline nlohmann::json checkAnswer() {
    const auto b = [](const std::string& s) { return platform::base64Encode(s); };
    return nlohmann::json{
        {"RES", 1},
        {"ROOMPARA",
         {{"SERVERIP", b("127.0.0.1")},
          {"SERVERPORT", 9100},
          {"WELCOME", b("hi")},
          {"SMALLBANNER_URL", b("http://127.0.0.1/small")},
          {"V1", 300},
          {"V2", 300},
          {"V3", 300},
          {"M_BITRATE", 256}}},
        {"USERPARA",
         {{"ICON", 0}, {"VIP", 0}, {"BADGE", 0}, {"LEVELINROOM", 900}, {"TITLE", 0}, {"ROLE", 1}}}};
}

// An in-process check service on a free loopback port, answering with `answer(body)`.
class LocalCheckService {
  public:
    // When the constructor returns, the port is known and the server normally accepts requests.
    // The callback runs on a server thread, not on the test's thread, so data it shares with the
    // test needs its own protection.
    explicit LocalCheckService(std::function<std::string(const std::string&)> answer)
        : answer_(std::move(answer)) {
        server_.Post("/check", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers only the stored body and is released before answer_ runs. A
                // callback may therefore call lastBody() without locking the mutex twice.
                std::lock_guard lock(mutex_);
                body_ = req.body;
            }
            res.set_content(answer_(req.body), "application/json");
        });
        // Binding happens here and not in the thread, so url() has its port as soon as
        // construction is done.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Started in the constructor body, when mutex_ and body_ already exist although they are
        // declared after the thread.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits for the listening loop, so that neither a request nor an early stop() overtakes
        // it. The deadline keeps a server that fails to start from hanging the test.
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~LocalCheckService() {
        // stop() makes the listening call return, which lets join() finish. Destroying a thread
        // that was not joined would end the program.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/check"; }
    // Returns a copy made under the lock; it is empty until the first request has arrived.
    std::string lastBody() {
        std::lock_guard lock(mutex_);
        return body_;
    }

  private:
    std::function<std::string(const std::string&)> answer_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string body_;  // guarded by mutex_
};

// Gives each test its own paths, block name and list of boxes. A test usually prepares the
// settings and launch block, runs the application with config(), then reads the boxes, the log and
// the block.
class StartupFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps test programs running side by side from sharing a launch block; the
        // test name separates tests within one program.
        const std::string tag = std::to_string(::getpid()) + "_" + info->name();
        tmp_.emplace("startup");
        dir_ = tmp_->path();
        fs::create_directories(dir_ / "run");
        // Replaces the permissions left by the umask, so that only the owner can enter the runtime
        // directory.
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        blockName_ = "/parla_startup_test." + tag;
        // The presenter records the box and answers OK at once, so no test waits for a user. It
        // captures this fixture.
        platform::setMessageBoxPresenter(
            [this](const std::string& text, const std::string& caption, unsigned flags) {
                boxes_.push_back({text, caption, flags});
                return platform::kIdOk;
            });
    }
    void TearDown() override {
        // The presenter is global and points into this object, so it has to be removed before the
        // fixture goes away.
        platform::setMessageBoxPresenter({});
        block_.close();
        tmp_.reset();
    }

    room::AppConfig config() const {
        room::AppConfig c;
        // The settings file does not exist until writeIni() is called, which also allows a start
        // without one.
        c.settingsPath = (dir_ / "parla.ini").string();
        c.logPath = logPath();
        c.launchBlockName = blockName_;
        c.runtimeDirectory = runtimeDir();
        return c;
    }
    std::string runtimeDir() const { return (dir_ / "run").string(); }
    std::string logPath() const { return (dir_ / "demba.log").string(); }
    const std::string& blockName() const { return blockName_; }
    std::vector<RecordedBox>& boxes() { return boxes_; }

    void writeIni(const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the text is on disk on
        // return. Binary mode leaves line ends as given, and older content is replaced.
        std::ofstream(dir_ / "parla.ini", std::ios::binary | std::ios::trunc) << text;
    }
    // Writes the record into the launch block as the lobby does: from offset 0,
    // ending with a zero byte.
    void writeLaunchBlock(const std::string& text) {
        // The block is created by the first write and reused later, so one test can put several
        // records into it in turn.
        if (!block_.isOpen()) {
            ASSERT_TRUE(block_.create(blockName_, platform::NamedSharedMemory::kLaunchBlockSize));
        }
        // Strictly less leaves room for the zero byte. A failed ASSERT leaves only this helper,
        // not the calling test, and requires it to return void.
        ASSERT_LT(text.size(), block_.size());
        std::memcpy(block_.data(), text.c_str(), text.size() + 1);
    }
    // The block's text up to its zero byte.
    std::string blockText() const { return static_cast<const char*>(block_.data()); }
    // Removing a log that does not exist is no error, so this can be called before anything was
    // logged.
    void clearLog() { std::filesystem::remove(logPath()); }

    // The log's lines without their time stamps ("LEVEL - message"); every
    // line must have the exact format.
    std::vector<std::string> logMessages() const {
        // The captured part begins at the level, which is padded to five characters. An expected
        // line therefore reads "INFO  - text" with two blanks, but "ERROR - text" with one.
        static const std::regex line(
            R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} ((DEBUG|INFO |WARN |ERROR) - .*)$)");
        std::vector<std::string> out;
        std::ifstream in(logPath());
        for (std::string s; std::getline(in, s);) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(s, m, line)) << s;
            // After a failed match the result is empty, and the raw line is kept so that the list
            // still shows it.
            out.push_back(m.size() > 1 ? m[1].str() : s);
        }
        return out;
    }
    // The whole log with its time stamps, or an empty string when there is no log file.
    std::string logText() const {
        std::ifstream in(logPath());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    // Optional so that the directory is created in SetUp() and given up in TearDown() rather than
    // with the fixture object.
    std::optional<testsupport::TempDir> tmp_;
    std::filesystem::path dir_;
    std::string blockName_;
    platform::NamedSharedMemory block_;
    std::vector<RecordedBox> boxes_;
};

}  // namespace parla::room::test
