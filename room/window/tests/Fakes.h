// Recording stand-ins for the widgets and the session library's calls.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/MessageBox.h"
#include "room/window/MemberList.h"
#include "room/window/RoomWindowCore.h"

namespace parla::room::test {

// Counts the video marks instead of drawing them, so a test can tell a repeated mark from a single
// one.
class FakePicture : public MemberPicture {
  public:
    void markVideo() override { ++videoMarks; }
    int videoMarks = 0;
};

class FakePictures : public PictureFactory {
  public:
    std::shared_ptr<MemberPicture> compose(const User& user, bool) override {
        // Returning null for one chosen icon plays a picture that cannot be made, which lets a
        // test reach the failure path of a join. With failIcon left at -1 a member with icon 1
        // gets its picture.
        if (user.icon == failIcon) {
            return nullptr;
        }
        return std::make_shared<FakePicture>();
    }
    int failIcon = -1;
};

class FakeView : public MemberListView {
  public:
    void insertRow(int page, std::int32_t sid, std::int32_t beforeSid) override {
        auto& r = rows[page];
        auto it = std::find(r.begin(), r.end(), beforeSid);
        // A beforeSid of 0 appends. A beforeSid that is not on the page also appends, because find
        // then gives end(). With the row {2, 1}, inserting 3 before 1 gives {2, 3, 1}.
        r.insert(beforeSid == 0 ? r.end() : it, sid);
    }
    // Removing an id that is not on the page changes nothing, and a page not used before is
    // created empty by the lookup.
    void deleteRow(int page, std::int32_t sid) override { std::erase(rows[page], sid); }
    void setTabTitle(int tab, const std::string& text) override { titles[tab] = text; }
    void setMicQueueCaption(const std::string& text) override { caption = text; }
    void refresh() override { ++refreshes; }
    std::map<int, std::vector<std::int32_t>> rows;
    std::map<int, std::string> titles;
    std::string caption;
    int refreshes = 0;
};

struct Call {
    int code;
    long long a1;
    long long a2;
    bool operator==(const Call&) const = default;
};

class FakeSession : public SessionApi {
  public:
    int setParameter(int code, const void* value, int length) override {
        // Keeps the pointer as a number, not what it points to, so a test must not read the value
        // back through it later.
        params.push_back({code, length, reinterpret_cast<long long>(value)});
        // The two bytes of a slot mute are copied during the call, since the caller's buffer need
        // not outlive it.
        if (code == PARAM_SLOT_MUTE && length == 2) {
            const auto* b = static_cast<const unsigned char*>(value);
            slotMutes.push_back({b[0], b[1]});
        }
        return 1;
    }
    int login(const LoginRequest& request) override {
        logins.push_back(request);
        return 1;
    }
    int command(int code, int a1, std::intptr_t a2) override {
        commands.push_back({code, a1, static_cast<long long>(a2)});
        return 1;
    }
    int closeClient() override { return ++closes; }
    int recordStart(const char* fileName, int mode) override {
        recordStarts.push_back({fileName, mode});
        // Each start returns the same tick; a test sets recordTick beforehand to choose another.
        return recordTick;
    }
    int recordStop(int mode) override {
        recordStops.push_back(mode);
        return 0;
    }
    std::vector<std::pair<std::string, int>> recordStarts;
    std::vector<int> recordStops;
    int recordTick = 1234;
    std::vector<Call> params;
    std::vector<std::pair<int, int>> slotMutes;
    std::vector<LoginRequest> logins;
    std::vector<Call> commands;
    int closes = 0;
};

// Records the boxes shown through platform::showMessageBox.
class BoxRecorder {
  public:
    BoxRecorder() {
        // The presenter is global and captures this, so the recorder has to stay where it was
        // built until its destructor puts the previous presenter back. Nested recorders must end
        // in reverse order, or a presenter pointing to a dead one is installed again.
        previous_ = platform::setMessageBoxPresenter(
            [this](const std::string& text, const std::string&, unsigned) {
                boxes.push_back(text);
                return 1;
            });
    }
    ~BoxRecorder() { platform::setMessageBoxPresenter(previous_); }
    std::vector<std::string> boxes;

  private:
    platform::MessageBoxPresenter previous_;
};

// A member block with the given fields.
inline UserBlock block(int icon, int vip, int title, int nickGid, int role,
                       const std::string& nick) {
    // The fixed 0 is the badge; a test that needs a badge calls buildUserBlock itself.
    return buildUserBlock(icon, vip, 0, title, nickGid, role, nick);
}

}  // namespace parla::room::test
