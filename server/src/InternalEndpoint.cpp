/*
 * Runs a small HTTP server on its own threads that turns a POST carrying the shared secret into a
 * call of one callback. The constructor sets up the route and its limits but opens no port;
 * start() binds, hands the accept loop to the worker thread and returns once the loop is running
 * or about two seconds have passed. The destructor ends that loop before it joins the worker.
 */
#include "server/src/InternalEndpoint.h"

#include <httplib.h>

#include "platform/Clock.h"

namespace parla::server {

namespace {

constexpr int kThreads = 2;
constexpr const char* kJson = "application/json";

}  // namespace

bool sameSecret(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at whatever the contents.
    const std::size_t n = std::max(a.size(), b.size());
    // Unequal lengths count as a difference on their own: missing bytes are read as 0, so "ab"
    // would otherwise match "ab" followed by a zero byte.
    unsigned diff = a.size() == b.size() ? 0U : 1U;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    // Two empty texts do not match, so an empty secret would refuse every request.
    return diff == 0 && !a.empty();
}

InternalEndpoint::InternalEndpoint(std::string secret, std::function<void()> onHorn,
                                   platform::Log& log)
    : secret_(std::move(secret)),
      onHorn_(std::move(onHorn)),
      log_(log),
      server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server_->set_payload_max_length(kMaxInternalBodyBytes);
    server_->set_read_timeout(2, 0);
    server_->set_write_timeout(2, 0);
    server_->Post(kHornPath, [this](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header("X-Parla-Secret") ||
            !sameSecret(req.get_header_value("X-Parla-Secret"), secret_)) {
            log_.writef(platform::Log::kWarn, "internal endpoint: %s without the right secret",
                        req.remote_addr.c_str());
            res.status = 403;
            res.set_content(R"({"RES":0})", kJson);
            return;
        }
        // Runs on a pool thread before the reply goes out, possibly twice at once, so the callback
        // must allow concurrent calls, and a slow one delays the answer.
        onHorn_();
        res.set_content(R"({"RES":1})", kJson);
    });
}

InternalEndpoint::~InternalEndpoint() {
    if (thread_.running()) {
        server_->stop();
    }
    thread_.join();
}

int InternalEndpoint::start(const std::string& host, int port) {
    const int bound = port == 0                           ? server_->bind_to_any_port(host)
                      : server_->bind_to_port(host, port) ? port
                                                          : -1;
    if (bound <= 0) {
        return -1;
    }
    thread_.start("roomd-internal", [this] { server_->listen_after_bind(); });
    // Serving before the first post can come, and before stop() could miss it.
    for (int i = 0; i < 2000 && !server_->is_running(); ++i) {
        platform::sleepMs(1);
    }
    return bound;
}

}  // namespace parla::server
