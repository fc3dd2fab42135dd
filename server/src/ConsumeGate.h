// Gift and horn room data ("B", "C", "E", "D") held until the web back end
// confirms that the sender paid for it. Each sender's held messages are asked
// about one at a time, in the order they came, so that a big gift's "C" is
// relayed before its "E". Owned by the hub; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace parla::server {

using Sid = std::int32_t;

// Room data relayed only after a confirmed consume.
constexpr bool needsConsume(char letter) {
    return letter == 'B' || letter == 'C' || letter == 'D' || letter == 'E';
}

// What the back end is asked about one held message.
struct ConsumeQuery {
    std::uint64_t id = 0;  // the held message's number, handed back with the answer
    std::int32_t gid = 0;
    std::int32_t roomId = 0;
    std::int32_t toGid = 0;  // the addressee's GID; 0 for the whole room
    char kind = 0;
    std::string body;  // the text after the kind letter, as sent
};

struct HeldData {
    std::uint64_t id = 0;
    Sid to = 0;
    std::uint8_t flag = 0;
    std::string text;  // kind letter + body
};

class ConsumeGate {
  public:
    // A sender's held messages beyond this are dropped.
    static constexpr std::size_t kMaxHeldPerSender = 8;

    enum class Hold { kAskNow, kQueued, kFull };
    // Holds a message; kAskNow when it is the sender's only one (ask about front()).
    Hold hold(Sid sid, Sid to, std::uint8_t flag, std::string text);
    // The sender's oldest held message, the one being asked about; null when none.
    const HeldData* front(Sid sid) const;
    // Takes the oldest held message when id names it (a late answer for a message already
    // forgotten names none).
    bool take(Sid sid, std::uint64_t id, HeldData& out);
    void forget(Sid sid) { held_.erase(sid); }
    std::size_t heldCount() const;

  private:
    std::map<Sid, std::deque<HeldData>> held_;
    std::uint64_t nextId_ = 1;
};

}  // namespace parla::server
