// Connections handed to one caller at a time: taken from the idle ones, made
// anew while fewer than the limit exist, else waited for.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace parla::web::db {

// Hash of a statement's text for maps keyed by std::string that are looked up by
// std::string_view without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename Conn>
class ConnectionPool {
  public:
    using Factory = std::function<std::unique_ptr<Conn>()>;
    ConnectionPool(std::size_t limit, Factory make)
        : limit_(limit ? limit : 1), make_(std::move(make)) {}

    // A connection back to its pool when the lease ends; dropped instead when
    // discard() was called (it failed and may be in any state).
    class Lease {
      public:
        Lease(ConnectionPool& pool, std::unique_ptr<Conn> conn)
            : pool_(&pool), conn_(std::move(conn)) {}
        Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (pool_ != nullptr) {
                pool_->release(std::move(conn_));
            }
        }
        Conn& operator*() const { return *conn_; }
        Conn* operator->() const { return conn_.get(); }
        void discard() { conn_.reset(); }

      private:
        ConnectionPool* pool_;
        std::unique_ptr<Conn> conn_;
    };

    Lease acquire() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!idle_.empty()) {
                std::unique_ptr<Conn> c = std::move(idle_.back());
                idle_.pop_back();
                return Lease(*this, std::move(c));
            }
            if (open_ < limit_) {
                ++open_;
                lock.unlock();
                try {
                    return Lease(*this, make_());
                } catch (...) {
                    lock.lock();
                    --open_;
                    changed_.notify_one();
                    throw;
                }
            }
            changed_.wait(lock);
        }
    }

  private:
    void release(std::unique_ptr<Conn> conn) {
        std::lock_guard lock(mutex_);
        if (conn) {
            idle_.push_back(std::move(conn));
        } else {
            --open_;
        }
        changed_.notify_one();
    }

    const std::size_t limit_;
    const Factory make_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mutex_
    std::size_t open_ = 0;                     // guarded by mutex_: idle and leased
};

}  // namespace parla::web::db
