/*
 * Keeps a first-in, first-out list of messages per sender; only the head can be taken, and only by
 * its id, so the caller asks about one message at a time.
 */
#include "server/src/ConsumeGate.h"

namespace parla::server {

ConsumeGate::Hold ConsumeGate::hold(Sid sid, Sid to, std::uint8_t flag, std::string text) {
    auto& list = held_[sid];
    if (list.size() >= kMaxHeldPerSender) {
        return Hold::kFull;
    }
    list.push_back(HeldData{nextId_++, to, flag, std::move(text)});
    // Only the first message asks at once; later ones wait until take brings them to the front.
    return list.size() == 1 ? Hold::kAskNow : Hold::kQueued;
}

const HeldData* ConsumeGate::front(Sid sid) const {
    auto it = held_.find(sid);
    return it == held_.end() || it->second.empty() ? nullptr : &it->second.front();
}

bool ConsumeGate::take(Sid sid, std::uint64_t id, HeldData& out) {
    auto it = held_.find(sid);
    // A late or repeated answer no longer matches the head's id and leaves out untouched.
    if (it == held_.end() || it->second.empty() || it->second.front().id != id) {
        return false;
    }
    out = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
        held_.erase(it);
    }
    return true;
}

std::size_t ConsumeGate::heldCount() const {
    std::size_t n = 0;
    for (const auto& [sid, list] : held_) {
        n += list.size();
    }
    return n;
}

}  // namespace parla::server
