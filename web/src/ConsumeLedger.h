// The room data that successful consumes entitle their buyers to send: one
// "B" (small gift) or one "C" and one "E" (big gift) per gift, one "D" per horn.
// The room server asks before it relays such a message; each entitlement is
// used once and lapses after kConsumeGrantMs. Kept in memory only.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace web {

inline constexpr std::int64_t kConsumeGrantMs = 120'000;
// Entitlements kept per buyer; the oldest go first.
inline constexpr std::size_t kMaxGrantsPerBuyer = 64;

struct ConsumeGrant {
    char kind = 0;            // 'B', 'C', 'E' or 'D'
    std::int32_t roomId = 0;  // the room of a gift; not matched for 'D'
    std::int32_t toGid = 0;   // the addressee of 'B' and 'C'
    std::string text;         // the body of 'B' and 'C', in the service code page
    std::int64_t atMs = 0;
};

class ConsumeLedger {
  public:
    void grant(std::int32_t gid, ConsumeGrant g);
    // Uses up the oldest live entitlement of gid that matches; false when none does.
    bool take(std::int32_t gid, char kind, std::int32_t roomId, std::int32_t toGid,
              const std::string& text, std::int64_t nowMs);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::int32_t, std::deque<ConsumeGrant>> grants_;  // guarded by mutex_
};

}  // namespace web
