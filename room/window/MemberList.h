// The member list: every member of the room in ranking order, the
// administrator page, and the mic queue (the rows of the mic-queue page).
// GUI thread only.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "room/window/User.h"

namespace parla::room {

enum Page : int { kPageAll = 0, kPageAdmin = 1, kPageMicQueue = 2 };

// What the pages show; the Qt tab control implements it.
class MemberListView {
  public:
    virtual ~MemberListView() = default;
    // Inserts a row before the row of beforeSid (at the end when that is 0 or absent).
    virtual void insertRow(int page, std::int32_t sid, std::int32_t beforeSid) = 0;
    virtual void deleteRow(int page, std::int32_t sid) = 0;
    virtual void setTabTitle(int tab, const std::string& text) = 0;
    virtual void setMicQueueCaption(const std::string& text) = 0;
    // Redraws the rows of the three pages.
    virtual void refresh() = 0;
};

// Composes member pictures; null when the picture cannot be made.
class PictureFactory {
  public:
    virtual ~PictureFactory() = default;
    virtual std::shared_ptr<MemberPicture> compose(const User& user, bool liveRoom) = 0;
};

inline constexpr const char* kBrokenFilesText = "软件需要的文件已损坏！请重新安装！";

class MemberList {
  public:
    // Both may be null (no pictures, no pages); they must outlive the list.
    MemberList(PictureFactory* pictures, MemberListView* view) : pictures_(pictures), view_(view) {}

    void setView(MemberListView* view) { view_ = view; }
    void setPictureFactory(PictureFactory* pictures) { pictures_ = pictures; }

    // From EVT_MEMBER_JOIN. False when the picture cannot be composed (after
    // the box); the member is then not listed.
    bool add(std::int32_t gid, const std::uint8_t* block, std::size_t blockLength,
             std::int32_t level, std::int32_t sid, bool liveRoom);
    void removeBySession(std::int32_t sid);
    void removeByGid(std::int32_t gid);
    void setLevel(std::int32_t sid, std::int32_t level);
    void setVideoMark(std::int32_t sid, std::int32_t haveVideo);
    bool find(std::int32_t sid, User& out) const;
    bool findByGid(std::int32_t gid, User& out) const;
    bool contains(std::int32_t sid) const;

    std::size_t size() const { return users_.size(); }
    int adminCount() const { return adminCount_; }
    // Session ids in display order of the all-members page and the admin page.
    std::vector<std::int32_t> order() const;
    const std::vector<std::int32_t>& adminRows() const { return adminRows_; }

    // The mic queue.
    void micQueueAppend(std::int32_t sid);
    void micQueueRemove(std::int32_t sid);
    // position counts from 1; clamped to the queue.
    void micQueueMove(std::int32_t sid, std::int32_t position);
    const std::vector<std::int32_t>& micQueue() const { return micQueue_; }

    void clear();

  private:
    struct Entry {
        User user;
        bool adminListed = false;  // has a row on the administrator page
    };
    std::list<Entry>::iterator findEntry(std::int32_t sid);
    std::list<Entry>::const_iterator findEntry(std::int32_t sid) const;
    void remove(std::list<Entry>::iterator it);
    void addAdmin(Entry& e);
    void removeAdmin(Entry& e);
    void titleAll();
    void titleAdmin();
    void titleQueue();
    void captionQueue();

    PictureFactory* pictures_;
    MemberListView* view_;
    std::list<Entry> users_;
    std::vector<std::int32_t> adminRows_;
    std::vector<std::int32_t> micQueue_;
    int adminCount_ = 0;
};

}  // namespace parla::room
