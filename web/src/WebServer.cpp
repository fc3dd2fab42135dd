/*
 * Turns HTTP requests into calls on the Service and its Reply values into JSON answers. The
 * constructor sets up the httplib server and registers the routes, so its owner only has to call
 * bind() and then run(), in that order. Handlers that answer JSON are wrapped so that an exception
 * ends as a logged 500. Those that need the caller's address get it through clientAddress(), which
 * believes a forwarded address only from a trusted proxy. Handlers run on pool threads and share
 * the Service, the log and the draining flag, which beginDrain() sets and the health route reads.
 */
#include "web/src/WebServer.h"

#include <exception>
#include <functional>
#include <optional>

#include <arpa/inet.h>
#include <httplib.h>

#include "platform/Base64.h"
#include "web/src/HttpGuard.h"
#include "web/src/RequestBody.h"

namespace parla::web {

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr int kListenBacklog = 1024;

void send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_content(reply.body.dump(), kJson);
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool isIpAddress(const std::string& text) {
    // Sized for the larger IPv6 form, so either parse fits. Only the result of the parse matters:
    // host names, ports and brackets make both fail.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

std::string clientAddress(const std::string& peer, const std::string* forwardedFor,
                          const std::string& trustedProxies) {
    if (forwardedFor == nullptr || trustedProxies.empty()) {
        return peer;
    }
    bool trusted = false;
    std::string_view list = trustedProxies;
    while (!trusted && !list.empty()) {
        const auto comma = list.find(',');
        trusted = trimmed(list.substr(0, comma)) == peer;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (!trusted) {
        return peer;
    }
    // The proxy appends the address it saw; earlier entries are the client's own claims.
    std::string_view header = *forwardedFor;
    const auto comma = header.rfind(',');
    const std::string last(
        trimmed(comma == std::string_view::npos ? header : header.substr(comma + 1)));
    return isIpAddress(last) ? last : peer;
}

WebServer::WebServer(Service& service, const Config& config, platform::Log& log)
    : service_(service),
      config_(config),
      log_(log),
      server_(makeGuardedHttpServer(config.connectionsPerAddress,
                                    std::chrono::seconds(config.connectionSeconds))) {
    int threads = config_.threads;
    // httplib calls this when it starts listening and deletes the pool itself. The count is
    // captured by value.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // The room server's count reports are the largest bodies; the services
    // refuse anything over kMaxBodyBytes themselves.
    server_->set_payload_max_length(kMaxRoomCountsBodyBytes);
    // Seconds and microseconds: a peer that stalls for five seconds while sending or receiving
    // gives its request thread back.
    server_->set_read_timeout(5, 0);
    server_->set_write_timeout(5, 0);
    server_->set_keep_alive_max_count(1000);
    server_->set_tcp_nodelay(true);
    // An idle keep-alive connection holds a request thread: let it go soon.
    server_->set_keep_alive_timeout(2);
    addRoutes();
}

// Defined here because the header only forward-declares httplib::Server, and unique_ptr needs the
// complete type to delete it.
WebServer::~WebServer() = default;

void WebServer::addRoutes() {
    // Each handler answers JSON; an exception becomes a 500 answer, never a crash.
    auto guarded = [this](std::function<Reply(const httplib::Request&)> handler) {
        // The handler is copied into the route, which outlives this function.
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            try {
                // Inside the try as well, since dump() throws on text that is not valid UTF-8. The
                // status set by then is overwritten by the 500 below.
                send(res, handler(req));
            } catch (const std::exception& e) {
                log_.writef(platform::Log::kError, "%s %s failed: %s", req.method.c_str(),
                            req.path.c_str(), e.what());
                // The client gets a fixed hint; the exception's text goes to the log only.
                send(res,
                     Reply{500, nlohmann::json{{"RES", 0},
                                               {"HINT", platform::base64Encode("server error")}}});
            }
        };
    };
    Service& s = service_;
    const std::string proxies = config_.trustedProxies;
    // Holds its own copy of the proxy list because the routes keep this lambda after addRoutes()
    // returns.
    auto addr = [proxies](const httplib::Request& req) {
        if (proxies.empty() || !req.has_header("X-Forwarded-For")) {
            return req.remote_addr;
        }
        const std::string header = req.get_header_value("X-Forwarded-For");
        return clientAddress(req.remote_addr, &header, proxies);
    };
    server_->Post(paths::kCheck, guarded([&s, addr](const httplib::Request& req) {
                      return s.check(req.body, addr(req));
                  }));
    server_->Post(paths::kConsume,
                  guarded([&s](const httplib::Request& req) { return s.consume(req.body); }));
    server_->Post(paths::kPersist,
                  guarded([&s](const httplib::Request& req) { return s.persist(req.body); }));
    // The internal endpoints' credentials: the shared secret, and a registered room server's
    // own key. Null when absent.
    struct Credentials {
        // Optional, so that a header sent empty stays distinct from one not sent. The pointers
        // below point into this object and are valid only while it lives.
        std::optional<std::string> secret, serverKey;
        const std::string* secretOrNull() const { return secret ? &*secret : nullptr; }
        const std::string* keyOrNull() const { return serverKey ? &*serverKey : nullptr; }
    };
    auto credentials = [](const httplib::Request& req) {
        Credentials c;
        if (req.has_header("X-Parla-Secret")) {
            c.secret = req.get_header_value("X-Parla-Secret");
        }
        if (req.has_header("X-Parla-Server-Key")) {
            c.serverKey = req.get_header_value("X-Parla-Server-Key");
        }
        return c;
    };
    server_->Post(paths::kVerify, guarded([&s, credentials](const httplib::Request& req) {
                      // Kept in a named local so that both pointers stay valid through the call.
                      const Credentials c = credentials(req);
                      return s.verify(c.secretOrNull(), c.keyOrNull(), req.body);
                  }));
    server_->Post(paths::kConsumed, guarded([&s, credentials](const httplib::Request& req) {
                      // The temporary lives until the full expression ends, so the pointer
                      // outlasts the call.
                      return s.consumed(credentials(req).secretOrNull(), req.body);
                  }));
    server_->Post(paths::kRoomCounts, guarded([&s, credentials](const httplib::Request& req) {
                      const Credentials c = credentials(req);
                      return s.roomCounts(c.secretOrNull(), c.keyOrNull(), req.body);
                  }));
    server_->Post(paths::kRoomServers,
                  guarded([&s, credentials, addr](const httplib::Request& req) {
                      const Credentials c = credentials(req);
                      return s.roomServers(c.secretOrNull(), c.keyOrNull(), addr(req), req.body);
                  }));
    server_->Post(paths::kLogin, guarded([&s, addr](const httplib::Request& req) {
                      return s.login(req.body, addr(req));
                  }));
    server_->Post(paths::kLaunch,
                  guarded([&s](const httplib::Request& req) { return s.launch(req.body); }));
    server_->Get(paths::kRooms, guarded([&s](const httplib::Request&) { return s.rooms(); }));
    server_->Post(paths::kRooms, guarded([&s](const httplib::Request&) { return s.rooms(); }));
    server_->Get(paths::kHorns, guarded([&s](const httplib::Request&) { return s.horns(); }));
    server_->Get(paths::kGifts, guarded([&s](const httplib::Request&) { return s.gifts(); }));
    server_->Get(paths::kUser, guarded([&s](const httplib::Request& req) {
                     // An absent parameter arrives as an empty string.
                     return s.userInfo(req.get_param_value("gid"));
                 }));
    // Not wrapped by guarded, as the answer is a script and not a Reply. no-store keeps caches
    // from serving an old configuration.
    server_->Get(paths::kLobbyConfig, [&s](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(s.lobbyConfigScript(), "application/javascript; charset=utf-8");
    });
    // For load balancers: 200 while serving, 503 once the back end is stopping.
    server_->Get(paths::kHealth, [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        if (draining_.load()) {
            res.status = 503;
            res.set_content("stopping\n", "text/plain");
        } else {
            res.set_content("ok\n", "text/plain");
        }
    });
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(paths::kLobbyPage);
    });
    // A missing folder is logged and the other routes still work.
    if (!config_.pagesDir.empty() && !server_->set_mount_point(paths::kPages, config_.pagesDir)) {
        log_.writef(platform::Log::kError, "pages folder %s not found", config_.pagesDir.c_str());
    }
    // Refusals made by the HTTP layer itself (unknown address, body too large)
    // answer like the services do, except on the pages.
    server_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // A body already set is a service's own error answer, or the health check's "stopping",
        // and must not be replaced.
        if (!res.body.empty() || req.path.starts_with(paths::kPages)) {
            return;
        }
        res.set_content(
            nlohmann::json{{"RES", 0},
                           {"HINT", platform::base64Encode("HTTP " + std::to_string(res.status))}}
                .dump(),
            kJson);
    });
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        // This is the connection's peer, so requests through a proxy show the proxy's address.
        log_.writef(platform::Log::kDebug, "%s %s %s -> %d", req.remote_addr.c_str(),
                    req.method.c_str(), req.path.c_str(), res.status);
    });
}

int WebServer::bind() {
    // Port 0 lets the system choose, and the chosen port is returned. bind_to_port only tells
    // success, so the configured port stands for it; if that port is taken, the result is -1.
    int port = config_.port == 0 ? server_->bind_to_any_port(config_.bind)
               : server_->bind_to_port(config_.bind, config_.port) ? config_.port
                                                                   : -1;
    if (port > 0) {
        raiseListenBacklog(port, kListenBacklog);
    }
    return port;
}

bool WebServer::run() {
    // Needs a successful bind() first; it blocks until the server ends.
    return server_->listen_after_bind();
}

void WebServer::stop() {
    server_->stop();
}

}  // namespace parla::web
