/*
 * Sends the room server's questions to the web back end over HTTP from a private thread pool, so
 * that a caller only queues its request and goes on. submit(), confirm() and report() put an entry
 * in their own store under mutex_ and post a runOne() task. The task is not tied to the entry it
 * was posted for: it takes what ranks first when it starts. Requests run with the lock released,
 * and answers reach the caller's callback on the pool thread. Once the destructor has set stop_,
 * entries still waiting are dropped without a callback.
 */
#include "server/src/Verifier.h"

#include <httplib.h>

#include <algorithm>
#include <asio/post.hpp>

#include <nlohmann/json.hpp>

#include "platform/Base64.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace parla::server {

namespace {
// Joined to the origin of the verification URL; that URL's own path plays no part in
// confirmations.
constexpr const char* kConsumedPath = "/internal/consumed";
}  // namespace

bool splitHttpUrl(const std::string& url, HttpUrl& out) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    std::size_t slash = url.find('/', scheme.size());
    std::string hostPort = url.substr(scheme.size(), slash - scheme.size());
    if (hostPort.empty()) {
        return false;
    }
    out.origin = scheme + hostPort;
    out.path = slash == std::string::npos ? "/" : url.substr(slash);
    return true;
}

// Returns that set only a hint leave outcome at VerifyResult's default. kDenied needs an integer
// RES other than 1, and kOk needs RES 1 with a LEVEL that fits.
VerifyResult parseVerifyAnswer(int httpStatus, const std::string& body) {
    VerifyResult r;
    if (httpStatus != 200) {
        r.hint = "HTTP status " + std::to_string(httpStatus);
        return r;
    }
    // With exceptions turned off, malformed JSON gives a discarded value whose is_object() is
    // false, so it ends in the same hint as a wrong shape.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("RES") || !j["RES"].is_number_integer()) {
        r.hint = "answer is not a verification record";
        return r;
    }
    if (j["RES"].get<long long>() != 1) {
        r.outcome = VerifyResult::kDenied;
        if (j.contains("HINT") && j["HINT"].is_string()) {
            r.hint = j["HINT"].get<std::string>();
        }
        return r;
    }
    if (!j.contains("LEVEL") || !j["LEVEL"].is_number_integer()) {
        r.hint = "answer has no LEVEL";
        return r;
    }
    long long level = j["LEVEL"].get<long long>();
    // Checked before the cast to int, which would otherwise turn 4294967297 into level 1.
    if (level < INT32_MIN || level > INT32_MAX) {
        r.hint = "LEVEL out of range";
        return r;
    }
    r.outcome = VerifyResult::kOk;
    r.level = static_cast<int>(level);
    if (j.contains("ROLE") && j["ROLE"].is_number_integer()) {
        // The mask keeps the low 31 bits, so the role is never negative: -1 becomes 2147483647. A
        // missing ROLE leaves the default and is no error.
        r.role = static_cast<int>(j["ROLE"].get<long long>() & 0x7FFFFFFF);
    }
    // The mic values count only as a full set: one missing or non-integer key leaves r.mics
    // untouched. Each value is clamped, so -5 becomes -1 and 100000 becomes 86400.
    std::array<int, kMicCount> mics{};
    bool all = true;
    for (int i = 0; i < kMicCount; ++i) {
        const std::string key = "V" + std::to_string(i + 1);
        if (!j.contains(key) || !j[key].is_number_integer()) {
            all = false;
            break;
        }
        mics[i] = static_cast<int>(std::clamp<long long>(j[key].get<long long>(), -1, 86400));
    }
    if (all) {
        r.mics = mics;
    }
    return r;
}

// At least one worker is started even for a count of 0 or less, since without a thread no queued
// request would run.
Verifier::Verifier(HttpUrl url, std::string secret, int timeoutMs, int workers, platform::Log& log)
    : url_(std::move(url)),
      secret_(std::move(secret)),
      timeoutMs_(timeoutMs),
      log_(log),
      pool_(static_cast<std::size_t>(std::max(1, workers))) {}

// stop_ is set under the lock first, so a task that starts late returns without touching the
// queues. join() must come before the members go, because requests under way still use them; their
// callbacks still run here, so what those capture must be alive until this returns.
Verifier::~Verifier() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        jobs_.clear();
        confirms_.clear();
        report_.reset();
    }
    // Tasks not yet begun are dropped; the requests under way finish.
    pool_.stop();
    pool_.join();
}

// A refusal calls done on the calling thread before submit() returns, with mutex_ already
// released, so the caller must not hold a lock that done takes as well.
void Verifier::submit(std::int32_t gid, std::int32_t roomId, std::string addr, std::string ticket,
                      Done done) {
    {
        std::lock_guard lock(mutex_);
        if (!stop_ && jobs_.size() < kMaxQueuedJobs) {
            jobs_.push_back(Job{gid, roomId, std::move(addr), std::move(ticket), std::move(done)});
            // Posted under the lock that showed stop_ unset, so the pool has not been stopped yet
            // and the job has its task.
            asio::post(pool_, [this] { runOne(); });
            return;
        }
    }
    VerifyResult busy;
    busy.hint = "too many verifications waiting";
    done(busy);
}

// Has its own limit of kMaxQueuedJobs, apart from the logins. A refusal answers false on the
// calling thread, as in submit().
void Verifier::confirm(ConsumeQuery query, std::function<void(bool)> done) {
    {
        std::lock_guard lock(mutex_);
        if (!stop_ && confirms_.size() < kMaxQueuedJobs) {
            confirms_.push_back(ConfirmJob{std::move(query), std::move(done)});
            asio::post(pool_, [this] { runOne(); });
            return;
        }
    }
    log_.write(platform::Log::kWarn, "too many consume confirmations waiting; one refused");
    done(false);
}

void Verifier::report(HttpUrl reportUrl, std::string body) {
    std::lock_guard lock(mutex_);
    if (!stop_) {
        // A report still waiting is replaced, and its task then takes this one.
        const bool waiting = report_.has_value();
        report_.emplace(std::move(reportUrl), std::move(body));
        // A waiting report already has a task, and one stored while another is being sent gets its
        // task when that one ends; posting here in those cases would leave tasks over.
        if (!waiting && !reporting_) {
            asio::post(pool_, [this] { runOne(); });
        }
    }
}

void Verifier::runOne() {
    static thread_local bool named = false;
    if (!named) {
        platform::setCurrentThreadName("roomd-verify");
        named = true;
    }
    // Example: a report's task starts after a login was queued. It takes the login, and the
    // login's own task takes the report later, so nothing is left behind.
    Job job;
    std::optional<ConfirmJob> confirmJob;
    std::optional<std::pair<HttpUrl, std::string>> rep;
    {
        std::lock_guard lock(mutex_);
        if (stop_) {
            return;
        }
        if (!jobs_.empty()) {
            job = std::move(jobs_.front());
            jobs_.pop_front();
        } else if (!confirms_.empty()) {
            confirmJob = std::move(confirms_.front());
            confirms_.pop_front();
        } else if (report_ && !reporting_) {
            rep = std::move(report_);
            // Moving from an optional leaves it engaged; without the reset, report() would believe
            // that a report is still waiting.
            report_.reset();
            reporting_ = true;
        } else {
            return;  // a report under way: its end posts the next one
        }
    }
    if (rep) {
        sendReport(rep->first, rep->second);
        std::lock_guard lock(mutex_);
        reporting_ = false;
        if (report_ && !stop_) {
            asio::post(pool_, [this] { runOne(); });
        }
        return;
    }
    if (confirmJob) {
        confirmJob->done(askConsumed(confirmJob->query));
        return;
    }
    VerifyResult r = ask(job);
    job.done(r);
}

void Verifier::sendReport(const HttpUrl& url, const std::string& body) {
    httplib::Client client(url.origin);
    const auto timeout = std::chrono::milliseconds(timeoutMs_);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    httplib::Headers headers = {{"X-Parla-Secret", secret_}};
    if (const ServerIdentity* identity = identity_.load()) {
        // get() copies id and key together, so the key sent belongs to the id tested.
        if (ServerIdentity::Value me = identity->get(); me.id > 0) {
            headers.emplace(kServerKeyHeader, me.key);
        }
    }
    auto res = client.Post(url.path, headers, body, "application/json");
    std::string error;
    if (!res) {
        error = "not reached: " + httplib::to_string(res.error());
    } else if (res->status != 200) {
        error = "HTTP status " + std::to_string(res->status);
    }
    if (error.empty()) {
        return;
    }
    std::int64_t now = platform::steadyClock().nowMs();
    // Needs no lock, because reporting_ lets one sendReport() run at a time. -1 means nothing
    // logged yet; failures at 0, 30 and 60 seconds give two lines, the first and the last.
    if (lastReportErrorMs_ < 0 || now - lastReportErrorMs_ >= 60'000) {
        lastReportErrorMs_ = now;
        log_.writef(platform::Log::kWarn, "room count report to %s%s failed: %s",
                    url.origin.c_str(), url.path.c_str(), error.c_str());
    }
}

// Every failure, from no connection to an unreadable answer, counts as not confirmed.
bool Verifier::askConsumed(const ConsumeQuery& q) {
    httplib::Client client(url_.origin);
    const auto timeout = std::chrono::milliseconds(timeoutMs_);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    // The message body travels as base64, since dump() throws on strings that are not valid UTF-8.
    nlohmann::json body = {{"GID", q.gid},
                           {"ROOMID", q.roomId},
                           {"TOGID", q.toGid},
                           {"KIND", std::string(1, q.kind)},
                           {"TEXT", platform::base64Encode(q.body)}};
    httplib::Headers headers = {{"X-Parla-Secret", secret_}};
    auto res = client.Post(kConsumedPath, headers, body.dump(), "application/json");
    if (!res) {
        log_.writef(platform::Log::kWarn, "consume confirmation: back end not reached: %s",
                    httplib::to_string(res.error()).c_str());
        return false;
    }
    if (res->status != 200) {
        log_.writef(platform::Log::kWarn, "consume confirmation: HTTP status %d", res->status);
        return false;
    }
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    return j.is_object() && j.contains("RES") && j["RES"].is_number_integer() &&
           j["RES"].get<long long>() == 1;
}

VerifyResult Verifier::ask(const Job& job) {
    httplib::Client client(url_.origin);
    const auto timeout = std::chrono::milliseconds(timeoutMs_);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    nlohmann::json body = {{"GID", job.gid}, {"ROOMID", job.roomId}, {"ADDR", job.addr}};
    if (!job.ticket.empty()) {
        body["TICKET"] = job.ticket;
    }
    httplib::Headers headers = {{"X-Parla-Secret", secret_}};
    if (const ServerIdentity* identity = identity_.load()) {
        if (ServerIdentity::Value me = identity->get(); me.id > 0) {
            body["SERVERID"] = me.id;
            headers.emplace(kServerKeyHeader, me.key);
        }
    }
    auto res = client.Post(url_.path, headers, body.dump(), "application/json");
    if (!res) {
        VerifyResult r;
        r.hint = "back end not reached: " + httplib::to_string(res.error());
        return r;
    }
    // Logged here because the hint alone would read "HTTP status 403"; parseVerifyAnswer() still
    // turns the answer into a result.
    if (res->status == 403) {
        log_.write(platform::Log::kError, "verification refused by the back end: wrong secret?");
    }
    return parseVerifyAnswer(res->status, res->body);
}

}  // namespace parla::server
