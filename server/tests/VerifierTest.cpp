// The verifier's pool against a back end on loopback that holds its answers
// until the test opens a gate: how many requests are under way at once, the
// order a free thread takes the waiting ones in, the queue limits.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/src/Verifier.h"
#include "server/tests/Harness.h"

namespace parla::server {
namespace {

constexpr const char* kSecret = "sec";

// The handlers run on the HTTP server's threads and park on cv_ until the gate is open or a ticket
// is there. A parked handler is a request the verifier has sent and not yet had answered, so
// underWay_ shows from outside how many of its workers are busy.
class GatedBackEnd {
  public:
    GatedBackEnd() {
        const auto held = [this](const httplib::Request& req, httplib::Response& res) {
            // With exceptions off, a body that is no JSON gives a discarded value, for which
            // contains() is false. A report body such as "r2" therefore passes through here
            // unharmed.
            const auto j = nlohmann::json::parse(req.body, nullptr, false);
            std::string what = req.path;
            if (req.path == "/verify" && j.contains("GID")) {
                what += " " + std::to_string(j["GID"].get<int>());
            } else if (req.path == "/internal/consumed" && j.contains("KIND")) {
                what += " " + j["KIND"].get<std::string>();
            } else if (req.path == "/report") {
                what += " " + req.body;
            }
            std::unique_lock lock(mutex_);
            // Recorded before the wait, so arrived() shows the order of sending even while the
            // requests are still held.
            arrived_.push_back(what);
            maxUnderWay_ = std::max(maxUnderWay_, ++underWay_);
            cv_.notify_all();
            // The wait gives up mutex_, so other requests can arrive and be counted meanwhile. A
            // ticket released before its request arrives is kept and lets that request straight
            // through.
            cv_.wait(lock, [this] { return open_ || tickets_ > 0; });
            if (!open_) {
                --tickets_;
            }
            // Counted down before the answer goes out. A worker can send its next request only
            // after this answer, so one worker is never counted twice and maxUnderWay_ is not too
            // high.
            --underWay_;
            cv_.notify_all();
            res.set_content(R"({"RES":1,"LEVEL":100,"ROLE":0})", "application/json");
        };
        server_.Post("/verify", held);
        server_.Post("/internal/consumed", held);
        server_.Post("/report", held);
        // Binding comes before the thread starts, so port_ is fixed by the time url() can be
        // called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        EXPECT_TRUE(test::waitUntil([this] { return server_.is_running(); }));
    }
    ~GatedBackEnd() {
        // The gate opens first: a handler still parked would keep the server from finishing, and
        // join() would wait for it.
        open();
        server_.stop();
        thread_.join();
    }
    HttpUrl url(const char* path) const {
        return {"http://127.0.0.1:" + std::to_string(port_), path};
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Lets n held requests be answered.
    void release(int n) {
        std::lock_guard lock(mutex_);
        tickets_ += n;
        // Handlers and awaitUnderWay() wait on the same cv_ for different conditions. Waking just
        // one waiter could pick the wrong one and leave a released request held.
        cv_.notify_all();
    }
    // Waits until n requests are held at once.
    bool awaitUnderWay(int n) {
        std::unique_lock lock(mutex_);
        // False after ten seconds, so a pool that sends too few requests fails the test instead of
        // hanging it.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return underWay_ >= n; });
    }
    std::vector<std::string> arrived() const {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    int maxUnderWay() const {
        std::lock_guard lock(mutex_);
        return maxUnderWay_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;                 // guarded by mutex_
    int tickets_ = 0;                   // guarded by mutex_
    int underWay_ = 0;                  // guarded by mutex_
    int maxUnderWay_ = 0;               // guarded by mutex_
    std::vector<std::string> arrived_;  // guarded by mutex_
};

// Counts answers; thread-safe.
class Answers {
  public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        list_.push_back(std::move(what));
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return list_.size();
    }
    std::vector<std::string> list() const {
        std::lock_guard lock(mutex_);
        return list_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> list_;
};

platform::Log& quietLog() {
    static platform::Log log;
    // The comma expression sets the level while the static is initialised, so it runs once, on the
    // first call, however many tests ask for the log.
    [[maybe_unused]] static const bool quiet = (log.setLevel(platform::Log::kNone), true);
    return log;
}

// The queries differ only in kind, which is also what the back end records; "/internal/consumed G"
// can thus be told from "/internal/consumed H".
ConsumeQuery query(char kind) {
    ConsumeQuery q;
    q.gid = 7;
    q.roomId = 1001;
    q.kind = kind;
    q.body = "x";
    return q;
}

std::string threadName() {
    // Zero-filled, so a failed call gives an empty name. Linux limits a thread name to 15
    // characters, and "roomd-verify" has 12.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Checks the bound from both sides: the pool must fill up to its number of workers and must not go
// past it. The inner block ends the verifier before the highest count is read, and answers,
// declared outside it, outlives the callbacks that refer to it.
TEST(VerifierPool, AtMostItsWorkersAreUnderWay) {
    for (const int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        GatedBackEnd backEnd;
        Answers answers;
        {
            Verifier v(backEnd.url("/verify"), kSecret, 10000, workers, quietLog());
            // More jobs than the pool can take at once: 8 for one worker, 16 for three.
            const int total = 4 * workers + 4;
            for (int i = 0; i < total; ++i) {
                v.submit(100 + i, 1001, "127.0.0.1", "", [&](const VerifyResult& r) {
                    answers.add(r.outcome == VerifyResult::kOk ? "ok" : r.hint);
                });
            }
            // One answer at a time, each once the pool has filled up again: a
            // thread too many would be held as well and show in the count.
            for (int left = total; left > 0; --left) {
                // Near the end fewer jobs than workers are left: with three workers and two jobs,
                // two requests are all that can be held.
                ASSERT_TRUE(backEnd.awaitUnderWay(std::min(workers, left))) << left;
                EXPECT_EQ(answers.count(), std::size_t(total - left));
                backEnd.release(1);
                // Waiting for the answer also makes sure that the ticket was used and underWay_
                // went down. Otherwise the next round could take the old count for a pool that has
                // filled up again.
                ASSERT_TRUE(test::waitUntil(
                    [&] { return answers.count() == std::size_t(total - left + 1); }));
            }
            EXPECT_EQ(answers.list(), std::vector<std::string>(total, "ok"));
        }
        EXPECT_EQ(backEnd.maxUnderWay(), workers);
    }
}

// A single worker makes the order visible: each request has to be answered before the next is
// sent, so the order of arrival is the order in which the worker took the jobs.
TEST(VerifierPool, VerificationsFirstThenConfirmationsThenTheNewestReport) {
    GatedBackEnd backEnd;
    Answers answers;
    std::vector<std::string> expected;
    {
        Verifier v(backEnd.url("/verify"), kSecret, 10000, 1, quietLog());
        const auto verified = [&](const char* what) {
            // The label is captured by value because the callback runs later, after the call that
            // made it has returned. The thread name goes into the answer to show where the
            // callback ran.
            return [&answers, what](const VerifyResult& r) {
                answers.add(std::string(what) + (r.outcome == VerifyResult::kOk ? " ok" : " no") +
                            " on " + threadName());
            };
        };
        const auto confirmed = [&](const char* what) {
            return [&answers, what](bool yes) {
                answers.add(std::string(what) + (yes ? " ok" : " no") + " on " + threadName());
            };
        };
        v.submit(1, 1001, "127.0.0.1", "", verified("v1"));
        ASSERT_TRUE(backEnd.awaitUnderWay(1));
        // All of these wait behind v1, in this order.
        v.report(backEnd.url("/report"), "r1");
        v.confirm(query('G'), confirmed("cG"));
        v.submit(2, 1001, "127.0.0.1", "", verified("v2"));
        v.report(backEnd.url("/report"), "r2");  // replaces r1, which is never sent
        v.confirm(query('H'), confirmed("cH"));
        v.submit(3, 1001, "127.0.0.1", "", verified("v3"));
        backEnd.open();
        // Six requests are three verifications, two confirmations and one report. The report comes
        // last and has no callback, so its arrival is awaited here; ending the verifier sooner
        // could drop it from the queue.
        ASSERT_TRUE(test::waitUntil([&] { return backEnd.arrived().size() == 6; }));
        ASSERT_TRUE(test::waitUntil([&] { return answers.count() == 5; }));
    }
    // The verifier has joined its threads: nothing more can arrive.
    EXPECT_EQ(backEnd.arrived(), (std::vector<std::string>{"/verify 1", "/verify 2", "/verify 3",
                                                           "/internal/consumed G",
                                                           "/internal/consumed H", "/report r2"}));
    EXPECT_EQ(answers.list(),
              (std::vector<std::string>{"v1 ok on roomd-verify", "v2 ok on roomd-verify",
                                        "v3 ok on roomd-verify", "cG ok on roomd-verify",
                                        "cH ok on roomd-verify"}));
}

// Fills both queues behind one held request, then looks at what happens to one job too many of
// each kind and to the jobs still waiting at destruction. The verifier is held by pointer so that
// the test chooses the moment it ends.
TEST(VerifierPool, AFullQueueAnswersAtOnceAndTheQueueIsDroppedAtTheEnd) {
    GatedBackEnd backEnd;
    Answers answers;
    auto v = std::make_unique<Verifier>(backEnd.url("/verify"), kSecret, 10000, 1, quietLog());
    const auto onVerified = [&](const VerifyResult& r) {
        answers.add(r.outcome == VerifyResult::kOk ? "ok" : r.hint);
    };
    v->submit(1, 1001, "127.0.0.1", "", onVerified);
    // The first job must have left the queue before the filling starts. If it still took up a
    // place, the last verification of the loop would already be refused.
    ASSERT_TRUE(backEnd.awaitUnderWay(1));
    // The limit holds for verifications and confirmations separately: each queue takes
    // kMaxQueuedJobs, and the request under way counts for neither.
    for (std::size_t i = 0; i < Verifier::kMaxQueuedJobs; ++i) {
        v->submit(2, 1001, "127.0.0.1", "", onVerified);
        v->confirm(query('G'), [&](bool yes) { answers.add(yes ? "confirmed" : "refused"); });
    }
    EXPECT_EQ(answers.count(), 0u) << "all wait behind the first";
    v->submit(3, 1001, "127.0.0.1", "", onVerified);
    v->confirm(query('H'), [&](bool yes) { answers.add(yes ? "confirmed" : "refused"); });
    EXPECT_EQ(answers.list(),
              (std::vector<std::string>{"too many verifications waiting", "refused"}))
        << "answered on the caller's thread, at once";

    // The end waits for the request under way and drops what still waits. The
    // gate opens alongside; a few queued ones may be taken before the end begins.
    std::thread opener([&] { backEnd.open(); });
    // The worker may still be held when reset() starts to wait for it, so the gate has to be
    // opened from another thread.
    v.reset();
    opener.join();
    const auto list = answers.list();
    // If nothing were dropped, there would be 3 + 2 * kMaxQueuedJobs answers: the two refusals,
    // the first job and both full queues. Staying below 2 + 2 * kMaxQueuedJobs means that at least
    // two queued jobs went without an answer.
    EXPECT_LT(list.size(), 2 + 2 * Verifier::kMaxQueuedJobs);
    EXPECT_EQ(std::count(list.begin(), list.end(), "too many verifications waiting"), 1);
    // The 2 stands for the refused jobs, which were answered without a request.
    EXPECT_EQ(backEnd.arrived().size() + 2, list.size()) << "every request sent was answered";
}

}  // namespace
}  // namespace parla::server
