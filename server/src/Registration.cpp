#include "server/src/Registration.h"

#include <chrono>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/Thread.h"

namespace roomd {

namespace {

constexpr std::int64_t kErrorLogEveryMs = 60'000;

}  // namespace

std::string heartbeatBody(const RegistrationInfo& info, int members) {
    nlohmann::json body = {{"HOST", info.host},
                           {"PORT", info.port},
                           {"CAPACITY", info.capacity},
                           {"MEMBERS", members}};
    if (info.internalPort > 0) {
        body["INTERNALHOST"] = info.internalHost;
        body["INTERNALPORT"] = info.internalPort;
    }
    return body.dump();
}

std::int32_t parseHeartbeatAnswer(int httpStatus, const std::string& body) {
    if (httpStatus != 200) {
        return 0;
    }
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("RES") || !j["RES"].is_number_integer() ||
        j["RES"].get<long long>() != 1 || !j.contains("SERVERID") ||
        !j["SERVERID"].is_number_integer()) {
        return 0;
    }
    const long long id = j["SERVERID"].get<long long>();
    return id > 0 && id <= INT32_MAX ? static_cast<std::int32_t>(id) : 0;
}

Registration::Registration(HttpUrl url, std::string secret, RegistrationInfo info, int periodMs,
                           int timeoutMs, platform::Log& log)
    : url_(std::move(url)),
      secret_(std::move(secret)),
      info_(std::move(info)),
      periodMs_(periodMs),
      timeoutMs_(timeoutMs),
      log_(log),
      thread_([this] { run(); }) {}

Registration::~Registration() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void Registration::run() {
    platform::setCurrentThreadName("roomd-register");
    std::unique_lock lock(mutex_);
    while (!stop_) {
        lock.unlock();
        beat();
        lock.lock();
        cv_.wait_for(lock, std::chrono::milliseconds(periodMs_), [this] { return stop_; });
    }
}

void Registration::beat() {
    httplib::Client client(url_.origin);
    const auto timeout = std::chrono::milliseconds(timeoutMs_);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    httplib::Headers headers = {{"X-Parla-Secret", secret_}};
    auto res = client.Post(url_.path, headers,
                           heartbeatBody(info_, members_.load(std::memory_order_relaxed)),
                           "application/json");
    std::string error;
    std::int32_t id = 0;
    if (!res) {
        error = "not reached: " + httplib::to_string(res.error());
    } else if ((id = parseHeartbeatAnswer(res->status, res->body)) == 0) {
        error = "HTTP status " + std::to_string(res->status) + ", no server id in the answer";
    }
    if (error.empty()) {
        const std::int32_t before = serverId_.exchange(id, std::memory_order_acq_rel);
        if (before != id || failing_) {
            log_.writef(platform::Log::kInfo,
                        "registered with the web back end as room server %d (%s:%d)", id,
                        info_.host.c_str(), info_.port);
        }
        failing_ = false;
        return;
    }
    failing_ = true;
    const std::int64_t now = platform::steadyClock().nowMs();
    if (lastErrorLogMs_ < 0 || now - lastErrorLogMs_ >= kErrorLogEveryMs) {
        lastErrorLogMs_ = now;
        log_.writef(platform::Log::kWarn, "heartbeat to %s%s failed: %s", url_.origin.c_str(),
                    url_.path.c_str(), error.c_str());
    }
}

}  // namespace roomd
