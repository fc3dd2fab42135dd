// Who may get in, and how often: the one-time login tickets of room checks,
// members kept out of a room after a kick, login attempt limits, and the bound
// on concurrent password hashing. In memory (nothing of it survives a restart, like the
// login sessions); each class is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <tuple>
#include <unordered_map>

namespace web {

// One-time tickets that a room check hands out and the room server's login redeems.
class LoginTickets {
  public:
    // The most tickets outstanding; beyond it the oldest go first.
    static constexpr std::size_t kMaxTickets = 100'000;

    // A new ticket for this login; only its digest is kept.
    std::string issue(std::int32_t gid, std::int32_t roomId, const std::string& addr,
                      std::int64_t nowMs, std::int64_t expiresMs);
    // True when the ticket was issued for exactly this login and has not expired; a ticket is
    // used up by the first attempt to redeem it, whatever its outcome.
    bool redeem(const std::string& ticket, std::int32_t gid, std::int32_t roomId,
                const std::string& addr, std::int64_t nowMs);
    // Drops every ticket of a member for a room (a kick or a ban).
    void withdraw(std::int32_t gid, std::int32_t roomId);
    std::size_t size() const;

  private:
    struct Entry {
        std::int32_t gid = 0;
        std::int32_t roomId = 0;
        std::string addr;
        std::int64_t expiresMs = 0;
    };
    void purgeLocked(std::int64_t nowMs);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> byDigest_;    // guarded by mutex_
    std::multimap<std::int64_t, std::string> byExpiry_;  // guarded by mutex_
};

// Members kept out of a room until a time (after a kick).
class KeptOut {
  public:
    static constexpr std::size_t kMaxEntries = 100'000;
    void keepOut(std::int32_t gid, std::int32_t roomId, std::int64_t untilMs);
    bool isKeptOut(std::int32_t gid, std::int32_t roomId, std::int64_t nowMs);

  private:
    std::mutex mutex_;
    std::map<std::pair<std::int32_t, std::int32_t>, std::int64_t> until_;  // guarded by mutex_
};

// Attempts per key within a sliding minute (login attempts per account and per address).
class AttemptLimit {
  public:
    static constexpr std::size_t kMaxKeys = 100'000;
    explicit AttemptLimit(int perMinute) : perMinute_(perMinute) {}
    // Counts an attempt; false when the key is over its limit (the attempt is refused).
    bool attempt(const std::string& key, std::int64_t nowMs);

  private:
    struct Window {
        std::int64_t startMs = 0;
        int count = 0;
    };
    const int perMinute_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;  // guarded by mutex_
};

// At most `slots` password hashes at once (each takes tens of MiB).
class HashGate {
  public:
    explicit HashGate(int slots) : slots_(slots) {}
    // Waits at most `wait` for a slot; false when none came.
    bool enter(std::chrono::milliseconds wait) { return slots_.try_acquire_for(wait); }
    void leave() { slots_.release(); }

  private:
    std::counting_semaphore<1024> slots_;
};

}  // namespace web
