// Runs the lobby program itself on an X display: a box it asks for reaches
// the screen (here the one for an update address without a file name).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ProcessSupport.h"
#include "TestFiles.h"
#include "XWindows.h"

namespace {

using hall::test::ChildProcess;
using hall::test::pollUntil;
using hall::test::TempDir;

// A lobby page that reports a newer client at an address without a file name.
class BadUpdatePage {
  public:
    BadUpdatePage() {
        server_.Get("/lobby.html", [this](const httplib::Request&, httplib::Response& res) {
            ++loads_;
            res.set_content(
                "<!DOCTYPE html><html><head><script>"
                "function GetClientVersion() { return '9.9;http://127.0.0.1:1/'; }"
                "</script></head><body>lobby</body></html>",
                "text/html");
        });
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~BadUpdatePage() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/lobby.html"; }
    int loads() const { return loads_; }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> loads_{0};
};

TEST(LobbyOnTheDisplay, BadUpdateAddressShowsTheBox) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs on a virtual X display";
    TempDir dir;
    BadUpdatePage page;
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
