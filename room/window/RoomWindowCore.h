// The room window without its widgets: the session library's two callbacks,
// the dispatch of session events and window messages to the member list, the
// mic queue, the video windows and the chat display, and the session-wide
// values. The callbacks run on library threads; everything else on the GUI
// thread.
//
// Lock order (a thread holding one lock takes only locks further down):
//   1. lock_: the closing flag and the message target. The event callback
//      holds it over its post and the frame callback over its drawing, so
//      once beginClose() has returned no event is posted and no frame drawn.
//   2. what those two call under it: the target's own lock (post() queues
//      and returns), the preview's lock (hooks.drawPreview), each video
//      window's lock (VideoWindowModel::drawFrame);
//   3. the drawing objects' locks (CSingleDrawObject), under the preview's
//      or a video window's.
// Nothing called under lock_ calls back into this object, and the GUI-thread
// methods hold lock_ only to read or write those two fields, never while they
// call out (the session library, the hooks, their own public methods). So
// lock_ is a plain mutex; a re-entry would deadlock at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/MessageTarget.h"
#include "room/app/LaunchParameters.h"
#include "room/app/RoomSettings.h"
#include "room/chat/ChatDisplay.h"
#include "room/chat/RoomDataChannel.h"
#include "room/window/MemberList.h"
#include "room/window/MemberMenu.h"
#include "room/window/SessionValues.h"
#include "room/window/VideoWindowModel.h"
#include "viewlib/ClarvoLib.h"

namespace parla::room {

// Window messages of the room window.
enum RoomMessage : std::uint32_t {
    kMsgSessionEvent = 26265,  // wParam: SessionEvent*, lParam: EventData* or 0 (both owned)
    kMsgAudioLevel = WM_SESSION_AUDIO_LEVEL,  // wParam: level, lParam: slot
    kMsgChooseMember = 1152,                  // wParam: session id or 0, lParam: GID
    kMsgMemberMenu = 1153,                    // wParam: session id
    kMsgMemberDetail = 8236,                  // wParam: GID
    kMsgVolumeMarker = 21539,                 // wParam: marker position, lParam: control id
};

// The data block of a posted event: at most 128 bytes and their count.
struct EventData {
    std::uint8_t bytes[128];
    std::int32_t length;
};

// The session library's functions the window calls (ClarvoSessionApi in the
// program; tests record the calls).
class SessionApi {
  public:
    virtual ~SessionApi() = default;
    virtual int setParameter(int code, const void* value, int length) = 0;
    virtual int login(const LoginRequest& request) = 0;
    virtual int command(int code, int a1, std::intptr_t a2) = 0;
    virtual int closeClient() = 0;
    // ClarvoLib_Record_Start / Record_Stop; the name in the service code page.
    virtual int recordStart(const char* fileName, int mode) {
        (void)fileName;
        (void)mode;
        return 0;
    }
    virtual int recordStop(int mode) {
        (void)mode;
        return 0;
    }
    // ClarvoLib_GetVideoDeviceName (null name: rescan, the count) and
    // ClarvoLib_RestartVideoCapture.
    virtual int videoDeviceName(char* name, int index) {
        (void)index;
        return name == nullptr ? 0 : -1;
    }
    virtual int restartVideoCapture() { return 0; }
};

class ClarvoSessionApi final : public SessionApi {
  public:
    int setParameter(int code, const void* value, int length) override;
    int login(const LoginRequest& request) override;
    int command(int code, int a1, std::intptr_t a2) override;
    int closeClient() override;
    int recordStart(const char* fileName, int mode) override;
    int recordStop(int mode) override;
    int videoDeviceName(char* name, int index) override;
    int restartVideoCapture() override;
};

// Texts of the boxes and notices.
inline constexpr const char* kLoginSuccessText = "登录服务器成功！";
inline constexpr const char* kKickedText = "你已经被管理员踢出了房间了啊！";
inline constexpr const char* kConnectFailedText = "无法连接服务器！";
inline constexpr const char* kConnectionErrorText = "与服务器连接发生错误！";
inline constexpr const char* kChatEnabledText = "<font color=blue>5分钟禁止发言解除了！</font>";
// Box of a refused login by REASON (1-5), null for other reasons.
const char* loginRefusedText(int reason);

// What the room window's widgets do for the dispatch; unset ones are skipped.
struct RoomHooks {
    std::function<void()> quit;  // end the window at once (WM_QUIT)
    std::function<void()> refreshMicPanel;
    std::function<void()> hidePreview;
    std::function<void(int slot)> videoChanged;  // redraw a video window
    std::function<void(int level)> micInputLevel;
    std::function<void(int level)> micOutputLevel;
    std::function<void(int enable)> chatEnable;
    std::function<void(const User& user)> setChatTarget;
    std::function<void()> clearChatTarget;
    std::function<std::int32_t()> chatTargetSid;
    std::function<void(std::int32_t gid)> showMemberDetails;
    // Shows the member menu built from these values and carries out the choice.
    std::function<void(const MemberMenuState& state)> memberMenu;
    // Own camera frames (display position -1), called on the library's thread
    // under the window's lock (it must not call this object); set before the
    // login.
    std::function<void(const void* pixels, std::size_t bytes, const BitmapInfoHeader* format)>
        drawPreview;
};

class RoomWindowCore {
  public:
    static constexpr int kVideoWindows = 4;

    RoomWindowCore(SessionValues& values, SessionApi& session, PictureFactory* pictures,
                   const platform::Clock& clock);
    ~RoomWindowCore();

    RoomHooks hooks;

    // The window's message target (receives 26265 and the library's 2079).
    void setTarget(platform::MessageTarget* target);

    // The session library's callbacks; user = this object.
    static void eventCallback(const SessionEvent* event, const void* data, std::int32_t length,
                              void* user);
    static void frameCallback(const void* pixels, std::int32_t bytes, const void* bitmapInfo,
                              void* user, std::int32_t sid, std::int32_t position);

    // GUI thread from here on.
    void configureSession(const RoomSettings& settings, const RoomPara& rp);
    // Logs in; sets the own level and the live-room flag. The library's result.
    int login(const LaunchParameters& lp, const RoomPara& rp, const UserPara& up);

    // A posted window message. Takes ownership of the blocks of 26265.
    void handleMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam);
    void dispatch(const SessionEvent& event, const std::uint8_t* data, std::size_t length);

    // Step 1 of the close: from now on no event, frame or level is handled.
    void beginClose();
    // Steps 1 to 3 of the close: the closing flag, the leave notice to
    // PERSIST_URL (a failed post is logged with the poster's error text), then
    // wait(kLeaveNoticeWaitMs). The window destroys its dialogs afterwards.
    static constexpr int kLeaveNoticeWaitMs = 500;
    void closeSequence(const LaunchParameters& lp, const std::function<void(int ms)>& wait);
    bool closing() const;

    // The chat display: notices, arrival records and room data are queued on
    // it; the window's timer drains it into the views set here (until then,
    // and after setChatViews(nullptr), every view is busy and the lines wait).
    chat::ChatDisplay& chat() { return display_; }
    void setChatViews(chat::ChatViews* views) { views_.target = views; }
    // Where EVT_DATA_READY fetches room data from; none: the event is ignored.
    void setRoomData(chat::RoomDataChannel* channel) { roomData_ = channel; }

    // The member menu's values for a member (right click on a list row: with administrator
    // items; on a video window: without).
    MemberMenuState memberMenuState(const User& member, bool adminItems);
    // Opens the member menu for a member by session id (message 1153 and the video windows).
    void openMemberMenu(std::int32_t sid, bool adminItems);

    // Polls every video window's countdown.
    void pollTimers();

    MemberList& members() { return members_; }
    VideoWindowModel& video(int i) { return *videos_[static_cast<std::size_t>(i)]; }
    SessionValues& values() { return values_; }
    SessionApi& session() { return session_; }
    bool memberSeen() const { return memberSeen_; }

  private:
    void onEvent(const SessionEvent* event, const void* data, std::int32_t length);
    void onFrame(const void* pixels, std::int32_t bytes, const void* bitmapInfo, std::int32_t sid,
                 std::int32_t position);
    void tokenStatus(std::int32_t sid, std::int32_t tokenId, std::int32_t status,
                     std::int32_t commandSid);
    void quit();
    void setOwnMicState(int state);

    SessionValues& values_;
    SessionApi& session_;
    MemberList members_;
    std::array<std::unique_ptr<VideoWindowModel>, kVideoWindows> videos_;
    // The views the display drains into, settable after construction.
    struct ViewSlot final : chat::ChatViews {
        bool isBusy(chat::ChatView view) const override {
            return target == nullptr || target->isBusy(view);
        }
        bool CallScript(chat::ChatView view, std::string_view function,
                        std::optional<std::string_view> text) override {
            return target != nullptr && target->CallScript(view, function, text);
        }
        chat::ChatViews* target = nullptr;
    };
    // The member list as the display looks senders up.
    struct Directory final : chat::ChatMemberDirectory {
        explicit Directory(const MemberList& m) : members(m) {}
        std::optional<chat::ChatMember> memberBySession(int sessionId) const override;
        const MemberList& members;
    };
    ViewSlot views_;
    Directory directory_{members_};
    chat::ChatDisplay display_{views_, directory_};
    chat::RoomDataChannel* roomData_ = nullptr;
    bool memberSeen_ = false;

    mutable std::mutex lock_;
    bool closing_ = false;                       // guarded by lock_
    platform::MessageTarget* target_ = nullptr;  // guarded by lock_
};

// The arrival (type 1) and departure (type 0) record of a member.
std::string arrivalRecord(int type, const User& user);
// The mic notice of a take (taken) or release, with the acting administrator or null.
std::string micNotice(const std::string& nick, bool taken, const std::string* adminNick);

}  // namespace parla::room
