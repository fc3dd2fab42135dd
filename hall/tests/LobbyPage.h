// A lobby page served on loopback whose GetClientVersion() answers the given
// text; counts how often it was loaded.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace parla::hall::test {

class LobbyPage {
  public:
    explicit LobbyPage(std::string clientVersion = "") : clientVersion_(std::move(clientVersion)) {
        server_.Get("/lobby.html", [this](const httplib::Request&, httplib::Response& res) {
            ++loads_;
            res.set_header("Cache-Control", "no-store");
            res.set_content(
                "<!DOCTYPE html><html><head><script>"
                "function GetClientVersion() { return '" +
                    clientVersion_ +
                    "'; }"
                    "</script></head><body>lobby</body></html>",
                "text/html");
        });
        // One request per connection, so that stopping never waits for idle ones.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LobbyPage() {
        server_.stop();
        thread_.join();
    }
    LobbyPage(const LobbyPage&) = delete;
    LobbyPage& operator=(const LobbyPage&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/lobby.html"; }
    int loads() const { return loads_; }

  private:
    const std::string clientVersion_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> loads_{0};
};

}  // namespace parla::hall::test
