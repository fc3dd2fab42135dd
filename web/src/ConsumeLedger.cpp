#include "web/src/ConsumeLedger.h"

namespace web {

void ConsumeLedger::grant(std::int32_t gid, ConsumeGrant g) {
    std::lock_guard lock(mutex_);
    auto& list = grants_[gid];
    list.push_back(std::move(g));
    while (list.size() > kMaxGrantsPerBuyer) {
        list.pop_front();
    }
}

bool ConsumeLedger::take(std::int32_t gid, char kind, std::int32_t roomId, std::int32_t toGid,
                         const std::string& text, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(gid);
    if (it == grants_.end()) {
        return false;
    }
    auto& list = it->second;
    while (!list.empty() && nowMs - list.front().atMs > kConsumeGrantMs) {
        list.pop_front();
    }
    bool found = false;
    for (auto g = list.begin(); g != list.end(); ++g) {
        if (g->kind != kind) {
            continue;
        }
        if (kind != 'D' && g->roomId != roomId) {
            continue;
        }
        if ((kind == 'B' || kind == 'C') && (g->toGid != toGid || g->text != text)) {
            continue;
        }
        list.erase(g);
        found = true;
        break;
    }
    if (list.empty()) {
        grants_.erase(it);
    }
    return found;
}

std::size_t ConsumeLedger::size() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [gid, list] : grants_) {
        n += list.size();
    }
    return n;
}

}  // namespace web
