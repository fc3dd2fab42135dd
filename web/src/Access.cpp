#include "web/src/Access.h"

#include <vector>

#include "web/src/Secrets.h"

namespace web {

namespace {
constexpr std::int64_t kMinuteMs = 60'000;
}  // namespace

// ------------------------------------------------------------ LoginTickets

std::string LoginTickets::issue(std::int32_t gid, std::int32_t roomId, const std::string& addr,
                                std::int64_t nowMs, std::int64_t expiresMs) {
    std::string ticket = newToken();
    std::string digest = tokenDigest(ticket);
    std::lock_guard lock(mutex_);
    purgeLocked(nowMs);
    while (byDigest_.size() >= kMaxTickets && !byExpiry_.empty()) {
        byDigest_.erase(byExpiry_.begin()->second);
        byExpiry_.erase(byExpiry_.begin());
    }
    byDigest_[digest] = Entry{gid, roomId, addr, expiresMs};
    byExpiry_.emplace(expiresMs, std::move(digest));
    return ticket;
}

void LoginTickets::purgeLocked(std::int64_t nowMs) {
    // Entries whose expiry has passed; a withdrawn or redeemed ticket's expiry entry may point
    // at nothing any more, which is harmless.
    while (!byExpiry_.empty() && byExpiry_.begin()->first < nowMs) {
        auto it = byDigest_.find(byExpiry_.begin()->second);
        if (it != byDigest_.end() && it->second.expiresMs == byExpiry_.begin()->first) {
            byDigest_.erase(it);
        }
        byExpiry_.erase(byExpiry_.begin());
    }
}

bool LoginTickets::redeem(const std::string& ticket, std::int32_t gid, std::int32_t roomId,
                          const std::string& addr, std::int64_t nowMs) {
    const std::string digest = tokenDigest(ticket);
    std::lock_guard lock(mutex_);
    auto it = byDigest_.find(digest);
    if (it == byDigest_.end()) {
        return false;
    }
    const Entry e = it->second;
    byDigest_.erase(it);
    return e.gid == gid && e.roomId == roomId && e.addr == addr && nowMs <= e.expiresMs;
}

void LoginTickets::withdraw(std::int32_t gid, std::int32_t roomId) {
    std::lock_guard lock(mutex_);
    for (auto it = byDigest_.begin(); it != byDigest_.end();) {
        if (it->second.gid == gid && it->second.roomId == roomId) {
            it = byDigest_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t LoginTickets::size() const {
    std::lock_guard lock(mutex_);
    return byDigest_.size();
}

// ------------------------------------------------------------ KeptOut

void KeptOut::keepOut(std::int32_t gid, std::int32_t roomId, std::int64_t untilMs) {
    std::lock_guard lock(mutex_);
    if (until_.size() >= kMaxEntries) {
        // Forget the entries that are over; if all still hold, the oldest key goes.
        for (auto it = until_.begin(); it != until_.end();) {
            it = it->second < untilMs - kMinuteMs * 60 * 24 ? until_.erase(it) : std::next(it);
        }
        if (until_.size() >= kMaxEntries) {
            until_.erase(until_.begin());
        }
    }
    auto& u = until_[{gid, roomId}];
    u = std::max(u, untilMs);
}

bool KeptOut::isKeptOut(std::int32_t gid, std::int32_t roomId, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto it = until_.find({gid, roomId});
    if (it == until_.end()) {
        return false;
    }
    if (nowMs >= it->second) {
        until_.erase(it);
        return false;
    }
    return true;
}

// ------------------------------------------------------------ AttemptLimit

bool AttemptLimit::attempt(const std::string& key, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    if (windows_.size() >= kMaxKeys && windows_.find(key) == windows_.end()) {
        for (auto it = windows_.begin(); it != windows_.end();) {
            it = nowMs - it->second.startMs >= kMinuteMs ? windows_.erase(it) : std::next(it);
        }
        if (windows_.size() >= kMaxKeys) {
            return false;  // every slot is a recent attacker: refuse newcomers for a minute
        }
    }
    Window& w = windows_[key];
    if (nowMs - w.startMs >= kMinuteMs) {
        w.startMs = nowMs;
        w.count = 0;
    }
    ++w.count;
    return w.count <= perMinute_;
}

}  // namespace web
