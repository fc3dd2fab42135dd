/*
 * Reports this room server to the web back end periodically from one worker thread and takes its
 * identity from the answers. Each beat() reads the stored id and key, posts heartbeatBody(),
 * checks the reply with parseHeartbeatAnswer(), stores a key it was given in the shared
 * ServerIdentity and hands rooms found by parseMovedRooms() to the callback on that same thread. A
 * failed beat leaves the identity as it was, and the next one tries again after the period.
 */
#include "server/src/Registration.h"

#include <algorithm>
#include <chrono>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/Clock.h"

namespace parla::server {

namespace {

constexpr std::int64_t kErrorLogEveryMs = 60'000;
constexpr std::size_t kMaxServerKey = 256;

}  // namespace

std::string heartbeatBody(const RegistrationInfo& info, int members, std::int32_t serverId) {
    nlohmann::json body = {{"HOST", info.host},
                           {"PORT", info.port},
                           {"CAPACITY", info.capacity},
                           {"MEMBERS", members}};
    if (info.internalPort > 0) {
        body["INTERNALHOST"] = info.internalHost;
        body["INTERNALPORT"] = info.internalPort;
    }
    // Left out until an id has been assigned; beat() adds the key header under the same condition,
    // so id and key go together.
    if (serverId > 0) {
        body["SERVERID"] = serverId;
    }
    return body.dump();
}

ServerIdentity::Value parseHeartbeatAnswer(int httpStatus, const std::string& body) {
    ServerIdentity::Value out;
    if (httpStatus != 200) {
        return out;
    }
    auto j = nlohmann::json::parse(body, nullptr, false);
    // With exceptions turned off, bad JSON gives a discarded value, which is_object() rejects like
    // any other non-object.
    if (!j.is_object() || !j.contains("RES") || !j["RES"].is_number_integer() ||
        j["RES"].get<long long>() != 1 || !j.contains("SERVERID") ||
        !j["SERVERID"].is_number_integer()) {
        return out;
    }
    const long long id = j["SERVERID"].get<long long>();
    if (id <= 0 || id > INT32_MAX) {
        return out;
    }
    if (j.contains("SERVERKEY")) {
        // A key goes into an HTTP header: printable, no blanks, of a sane length.
        if (!j["SERVERKEY"].is_string()) {
            return out;
        }
        std::string key = j["SERVERKEY"].get<std::string>();
        if (key.empty() || key.size() > kMaxServerKey ||
            !std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7F; })) {
            return out;
        }
        out.key = std::move(key);
    }
    // Written last, so an answer refused above keeps its initial id; beat() counts id 0 as a
    // failure.
    out.id = static_cast<std::int32_t>(id);
    return out;
}

std::vector<std::int32_t> parseMovedRooms(const std::string& body) {
    std::vector<std::int32_t> out;
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("MOVED") || !j["MOVED"].is_array() ||
        j["MOVED"].size() > kMaxMovedRooms) {
        return out;
    }
    for (const auto& room : j["MOVED"]) {
        if (!room.is_number_integer() || room.get<long long>() < INT32_MIN ||
            room.get<long long>() > INT32_MAX) {
            // One bad entry discards the whole list: [5, "x"] gives no rooms, not room 5.
            return {};
        }
        out.push_back(static_cast<std::int32_t>(room.get<long long>()));
    }
    return out;
}

Registration::Registration(HttpUrl url, std::string secret, RegistrationInfo info, int periodMs,
                           int timeoutMs, ServerIdentity& identity, platform::Log& log, Moved moved)
    : url_(std::move(url)),
      secret_(std::move(secret)),
      info_(std::move(info)),
      periodMs_(periodMs),
      timeoutMs_(timeoutMs),
      identity_(identity),
      log_(log),
      moved_(std::move(moved)) {
    // Started last because run() uses the fields set above, and the first heartbeat goes out
    // without waiting.
    thread_.start("roomd-register", [this] { run(); });
}

Registration::~Registration() {
    thread_.stop();
}

void Registration::run() {
    // A heartbeat, then the period: a slow answer delays the next one.
    while (!thread_.stopRequested()) {
        beat();
        thread_.sleepFor(periodMs_);
    }
}

void Registration::beat() {
    httplib::Client client(url_.origin);
    const auto timeout = std::chrono::milliseconds(timeoutMs_);
    // The timeout applies to connecting, reading and writing separately, so one beat can take
    // longer than timeoutMs_.
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    const ServerIdentity::Value me = identity_.get();
    httplib::Headers headers = {{"X-Parla-Secret", secret_}};
    if (me.id > 0) {
        headers.emplace(kServerKeyHeader, me.key);
    }
    auto res = client.Post(url_.path, headers,
                           heartbeatBody(info_, members_.load(std::memory_order_relaxed), me.id),
                           "application/json");
    std::string error;
    ServerIdentity::Value answer;
    if (!res) {
        error = "not reached: " + httplib::to_string(res.error());
    } else if ((answer = parseHeartbeatAnswer(res->status, res->body)).id == 0) {
        error = "HTTP status " + std::to_string(res->status) + ", no server id in the answer";
    } else if (answer.key.empty() && answer.id != me.id) {
        // An answer without a key is accepted only for the id already held: holding 7, a bare 7
        // passes, while a bare 8 fails and the stored identity stays.
        error = "a new server id without its key";
    }
    if (error.empty()) {
        if (!answer.key.empty()) {
            identity_.set(answer);
        }
        // Logs the first success, a changed id and a recovery, not every beat.
        if (answer.id != me.id || failing_) {
            log_.writef(platform::Log::kInfo,
                        "registered with the web back end as room server %d (%s:%d)", answer.id,
                        info_.host.c_str(), info_.port);
        }
        failing_ = false;
        if (auto rooms = parseMovedRooms(res->body); !rooms.empty() && moved_) {
            moved_(std::move(rooms));
        }
        return;
    }
    failing_ = true;
    const std::int64_t now = platform::steadyClock().nowMs();
    // At most one warning a minute: with a failure every 10 s, the first and then roughly every
    // sixth is logged. A success in between does not reset the time.
    if (lastErrorLogMs_ < 0 || now - lastErrorLogMs_ >= kErrorLogEveryMs) {
        lastErrorLogMs_ = now;
        log_.writef(platform::Log::kWarn, "heartbeat to %s%s failed: %s", url_.origin.c_str(),
                    url_.path.c_str(), error.c_str());
    }
}

}  // namespace parla::server
