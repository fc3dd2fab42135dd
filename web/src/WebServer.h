// The HTTP side of parla-webd: routes of the services, the lobby's calls and
// the pages. Owned by main; run() blocks the calling thread until stop().
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/Log.h"
#include "web/src/Config.h"
#include "web/src/Service.h"

namespace httplib {
class Server;
}

namespace parla::web {

// The client's address of a request: the peer, or, when the peer is one of the trusted
// proxies (comma-separated), the last address of its X-Forwarded-For header (an IPv4 or IPv6
// address; anything else leaves the peer's).
std::string clientAddress(const std::string& peer, const std::string* forwardedFor,
                          const std::string& trustedProxies);

class WebServer {
  public:
    WebServer(Service& service, const Config& config, platform::Log& log);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds the configured address and port; returns the bound port, or -1.
    int bind();
    // Serves until stop(); false when serving failed.
    bool run();
    // Safe from any thread.
    void stop();
    // From now on the health check answers 503; everything else is served as before.
    // Safe from any thread.
    void beginDrain() { draining_.store(true); }

  private:
    void addRoutes();

    Service& service_;
    const Config& config_;
    platform::Log& log_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<bool> draining_{false};
};

}  // namespace parla::web
