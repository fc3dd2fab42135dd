// Asks the web back end whether a login is backed by a recent room check.
// Requests run on a small asio::thread_pool of their own, so that a slow back
// end never holds up the server's I/O thread; each answer is handed to a
// callback on a pool thread. At most `workers` requests are under way; a free
// thread takes a waiting verification first, then a consume confirmation,
// then the room count report (one report at a time), each kind in order.
#pragma once

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "server/src/Hub.h"

namespace parla::server {

// "http://host[:port]/path" split into the origin and the path.
struct HttpUrl {
    std::string origin;  // "http://host:port"
    std::string path;    // "/..."
};
bool splitHttpUrl(const std::string& url, HttpUrl& out);

// Reads the back end's JSON answer ({"RES":1,"LEVEL":..,"ROLE":..[,"V1","V2","V3"]} or
// {"RES":0,"HINT":..}).
VerifyResult parseVerifyAnswer(int httpStatus, const std::string& body);

// Who this room server is to the back end once registered: the id and the key its
// registration gave, which verifications and reports carry. Thread-safe.
class ServerIdentity {
  public:
    struct Value {
        std::int32_t id = 0;  // 0: not registered (yet)
        std::string key;
    };
    void set(Value v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }
    Value get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    Value value_;  // guarded by mutex_
};

// The header that carries a registered server's key.
inline constexpr const char* kServerKeyHeader = "X-Parla-Server-Key";

class Verifier {
  public:
    using Done = std::function<void(const VerifyResult&)>;
    // Verifications, and confirmations, that may wait; more are answered at once as refused.
    static constexpr std::size_t kMaxQueuedJobs = 4096;

    Verifier(HttpUrl url, std::string secret, int timeoutMs, int workers, platform::Log& log);
    // Waits for the requests under way; queued ones are dropped unanswered.
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    // Verifications and reports name the server by identity from now on (once it holds an id);
    // it must outlive the verifier. Call before the first submit.
    void identifyAs(const ServerIdentity* identity) { identity_.store(identity); }

    // Thread-safe. done runs later on a worker thread.
    void submit(std::int32_t gid, std::int32_t roomId, std::string addr, std::string ticket,
                Done done);

    // Thread-safe. Asks POST /internal/consumed (on the verification host) whether a held gift
    // or horn message was paid for; done(true) only on the back end's RES 1. Runs after the
    // logins already waiting.
    void confirm(ConsumeQuery query, std::function<void(bool)> done);

    // Thread-safe. Posts a JSON report to reportUrl on a worker thread, one at a time; a report
    // not yet sent is replaced by a newer one. Failures are logged at most once a minute.
    void report(HttpUrl reportUrl, std::string body);

  private:
    struct Job {
        std::int32_t gid, roomId;
        std::string addr;
        std::string ticket;
        Done done;
    };
    struct ConfirmJob {
        ConsumeQuery query;
        std::function<void(bool)> done;
    };
    // One pool task: takes the first waiting request by the order above and runs it.
    void runOne();
    VerifyResult ask(const Job& job);
    bool askConsumed(const ConsumeQuery& query);
    void sendReport(const HttpUrl& url, const std::string& body);

    const HttpUrl url_;
    const std::string secret_;
    const int timeoutMs_;
    platform::Log& log_;
    std::atomic<const ServerIdentity*> identity_{nullptr};
    std::mutex mutex_;
    std::deque<Job> jobs_;                                   // guarded by mutex_
    std::deque<ConfirmJob> confirms_;                        // guarded by mutex_
    bool stop_ = false;                                      // guarded by mutex_
    std::optional<std::pair<HttpUrl, std::string>> report_;  // guarded by mutex_
    bool reporting_ = false;                                 // guarded by mutex_
    std::int64_t lastReportErrorMs_ = -1;                    // pool threads, one at a time
    // Last: its threads use the members above. Each request queued posts one runOne().
    asio::thread_pool pool_;
};

}  // namespace parla::server
