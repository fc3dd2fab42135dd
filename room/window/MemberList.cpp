/*
 * Keeps the room's members and mirrors each single change to the view, if there is one. users_
 * owns the entries in ranking order, while adminRows_ and micQueue_ hold only session ids that
 * refer to them. Joins go through add, which first drops older entries with the same GID or
 * session id; departures go through remove, which takes the member out of all three sequences. The
 * mic queue accepts only listed members, so its ids can be looked up with find.
 */
#include "room/window/MemberList.h"

#include <algorithm>
#include <cstdio>

#include "platform/MessageBox.h"
#include "protocol/Codes.h"

namespace parla::room {

namespace {
// The format must hold exactly one %d, which is why the count is cast to int. A result longer than
// 63 bytes would be cut off.
std::string counted(const char* format, std::size_t n) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<int>(n));
    return text;
}
}  // namespace

std::list<MemberList::Entry>::iterator MemberList::findEntry(std::int32_t sid) {
    return std::find_if(users_.begin(), users_.end(),
                        [sid](const Entry& e) { return e.user.sessionId == sid; });
}

std::list<MemberList::Entry>::const_iterator MemberList::findEntry(std::int32_t sid) const {
    return std::find_if(users_.begin(), users_.end(),
                        [sid](const Entry& e) { return e.user.sessionId == sid; });
}

void MemberList::titleAll() {
    if (view_) {
        view_->setTabTitle(kPageAll, counted("所有人(%d)", users_.size()));
    }
}
void MemberList::titleAdmin() {
    if (view_) {
        view_->setTabTitle(kPageAdmin, counted("管理(%d)", static_cast<std::size_t>(adminCount_)));
    }
}
void MemberList::titleQueue() {
    if (view_) {
        view_->setTabTitle(kPageMicQueue, counted("麦序(%d)", micQueue_.size()));
    }
}
void MemberList::captionQueue() {
    if (view_) {
        view_->setMicQueueCaption(counted("麦序: %d", micQueue_.size()));
    }
}

// adminListed guards against a second row and a double count, so callers may repeat the call. It
// has to stay in step with adminCount_ and adminRows_.
void MemberList::addAdmin(Entry& e) {
    if (e.adminListed) {
        return;
    }
    e.adminListed = true;
    ++adminCount_;
    adminRows_.push_back(e.user.sessionId);
    if (view_) {
        view_->insertRow(kPageAdmin, e.user.sessionId, 0);
    }
    titleAdmin();
}

void MemberList::removeAdmin(Entry& e) {
    if (!e.adminListed) {
        return;
    }
    e.adminListed = false;
    --adminCount_;
    std::erase(adminRows_, e.user.sessionId);
    titleAdmin();
    if (view_) {
        view_->deleteRow(kPageAdmin, e.user.sessionId);
    }
}

// Builds the entry completely before inserting it, so a failed picture leaves neither a list entry
// nor a row for the new member. Without a picture factory the member is listed with no picture.
bool MemberList::add(std::int32_t gid, const std::uint8_t* block, std::size_t blockLength,
                     std::int32_t level, std::int32_t sid, bool liveRoom) {
    removeByGid(gid);
    // A session id is the list's key: a repeated join replaces the old entry.
    if (auto old = findEntry(sid); old != users_.end()) {
        remove(old);
    }

    Entry e;
    e.user.gid = gid;
    e.user.level = level;
    e.user.sessionId = sid;
    readUserBlock(block, blockLength, e.user);
    if (pictures_ != nullptr) {
        e.user.picture = pictures_->compose(e.user, liveRoom);
        if (!e.user.picture) {
            platform::showMessageBox(kBrokenFilesText, "", platform::kMbOk);
            return false;
        }
    }

    const std::int32_t key = rankKey(e.user);
    // Finds the first member the new one ranks before; inserting there keeps the list sorted
    // without a sort. If there is none, the entry goes to the end and beforeSid is 0, which the
    // view reads as append.
    auto before = std::find_if(users_.begin(), users_.end(), [&](const Entry& other) {
        return ranksBefore(key, e.user.nickGid, other.user);
    });
    const std::int32_t beforeSid = before == users_.end() ? 0 : before->user.sessionId;
    auto it = users_.insert(before, std::move(e));
    if (view_) {
        view_->insertRow(kPageAll, sid, beforeSid);
    }
    titleAll();
    // Uses the stored entry, since e has been moved from. The list's iterators stay valid across
    // later insertions.
    if (level >= parla::protocol::kLevelAdmin) {
        addAdmin(*it);
    }
    return true;
}

// The session id is copied and the administrator row removed while the entry still exists; after
// the erase the iterator is invalid, but the id is still needed for the other pages.
void MemberList::remove(std::list<Entry>::iterator it) {
    const std::int32_t sid = it->user.sessionId;
    removeAdmin(*it);
    users_.erase(it);
    if (view_) {
        view_->deleteRow(kPageAll, sid);
    }
    titleAll();
    if (std::erase(micQueue_, sid) > 0 && view_) {
        view_->deleteRow(kPageMicQueue, sid);
    }
    titleQueue();
}

void MemberList::removeBySession(std::int32_t sid) {
    if (auto it = findEntry(sid); it != users_.end()) {
        remove(it);
    }
}

void MemberList::removeByGid(std::int32_t gid) {
    auto it = std::find_if(users_.begin(), users_.end(),
                           [gid](const Entry& e) { return e.user.gid == gid; });
    if (it != users_.end()) {
        remove(it);
    }
}

// Only the levels kLevelAdmin and kLevelMember touch the administrator page here; both helpers do
// nothing if the entry is already in the wanted state.
void MemberList::setLevel(std::int32_t sid, std::int32_t level) {
    auto it = findEntry(sid);
    if (it == users_.end()) {
        return;
    }
    it->user.level = level;
    if (level == parla::protocol::kLevelAdmin) {
        addAdmin(*it);
    }
    if (level == parla::protocol::kLevelMember) {
        removeAdmin(*it);
    }
}

void MemberList::setVideoMark(std::int32_t sid, std::int32_t haveVideo) {
    auto it = findEntry(sid);
    if (it == users_.end()) {
        return;
    }
    // The picture is null when the member was added without a factory, so it is tested before
    // marking.
    if (haveVideo > 0 && it->user.picture) {
        it->user.picture->markVideo();
    }
    if (view_) {
        view_->refresh();
    }
}

bool MemberList::find(std::int32_t sid, User& out) const {
    auto it = findEntry(sid);
    if (it == users_.end()) {
        return false;
    }
    out = it->user;
    return true;
}

bool MemberList::findByGid(std::int32_t gid, User& out) const {
    for (const Entry& e : users_) {
        if (e.user.gid == gid) {
            out = e.user;
            return true;
        }
    }
    return false;
}

bool MemberList::contains(std::int32_t sid) const {
    return findEntry(sid) != users_.end();
}

std::vector<std::int32_t> MemberList::order() const {
    std::vector<std::int32_t> sids;
    for (const Entry& e : users_) {
        sids.push_back(e.user.sessionId);
    }
    return sids;
}

void MemberList::micQueueAppend(std::int32_t sid) {
    if (!contains(sid)) {
        return;
    }
    // A member already waiting keeps his place; the caption and title are written again either
    // way.
    if (std::find(micQueue_.begin(), micQueue_.end(), sid) == micQueue_.end()) {
        micQueue_.push_back(sid);
        if (view_) {
            view_->insertRow(kPageMicQueue, sid, 0);
        }
    }
    captionQueue();
    titleQueue();
}

void MemberList::micQueueRemove(std::int32_t sid) {
    if (std::erase(micQueue_, sid) > 0 && view_) {
        view_->deleteRow(kPageMicQueue, sid);
    }
    captionQueue();
    titleQueue();
}

// Takes the member out first and then counts the position in the shortened queue. With 11, 12, 13
// waiting, moving 11 to position 3 leaves 12, 13, gives index 2 and beforeSid 0, and ends as 12,
// 13, 11. A listed member who wasn't waiting is inserted.
void MemberList::micQueueMove(std::int32_t sid, std::int32_t position) {
    if (!contains(sid)) {
        return;
    }
    if (std::erase(micQueue_, sid) > 0 && view_) {
        view_->deleteRow(kPageMicQueue, sid);
    }
    // Positions of 1 and below mean the front; testing before subtracting keeps a zero or negative
    // number from turning into a huge unsigned index.
    std::size_t index = position > 1 ? static_cast<std::size_t>(position - 1) : 0;
    if (index > micQueue_.size()) {
        index = micQueue_.size();
    }
    const std::int32_t beforeSid = index < micQueue_.size() ? micQueue_[index] : 0;
    micQueue_.insert(micQueue_.begin() + static_cast<std::ptrdiff_t>(index), sid);
    if (view_) {
        view_->insertRow(kPageMicQueue, sid, beforeSid);
        view_->refresh();
    }
}

// Empties the data without calling the view.
void MemberList::clear() {
    users_.clear();
    adminRows_.clear();
    micQueue_.clear();
    adminCount_ = 0;
}

}  // namespace parla::room
