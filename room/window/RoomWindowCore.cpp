/*
 * Connects the session library to the room window's state and its user interface. configureSession
 * registers the two static callbacks with this object as their user pointer. Session events are
 * copied in onEvent, posted to target_ and come back through handleMessage to dispatch, which
 * updates the members, the video windows, the chat display and the shared SessionValues, and calls
 * the hooks. Video frames skip the queue and are drawn straight from onFrame. lock_ guards
 * closing_ and target_; once closing_ is set, new events and frames are dropped. A target must be
 * set before login, since events without one are lost.
 */
#include "room/window/RoomWindowCore.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "net/NetlaneLib.h"
#include "platform/MessageBox.h"
#include "protocol/Codes.h"
#include "room/app/CdembaApp.h"
#include "room/app/PostForm.h"
#include "room/chat/RoomData.h"
#include "room/window/RoomLayout.h"

namespace parla::room {

// The adapter hands its calls straight to the library's C functions; RoomWindowCore and
// RoomRecording work on the SessionApi interface, so another implementation can take its place.
int ClarvoSessionApi::setParameter(int code, const void* value, int length) {
    return ClarvoLib_SetParameters(code, value, length);
}
int ClarvoSessionApi::login(const LoginRequest& request) {
    return ClarvoLib_LoginServer(&request);
}
int ClarvoSessionApi::command(int code, int a1, std::intptr_t a2) {
    return ClarvoLib_Command(code, a1, a2);
}
int ClarvoSessionApi::closeClient() {
    return ClarvoLib_CloseClient();
}
int ClarvoSessionApi::videoDeviceName(char* name, int index) {
    return ClarvoLib_GetVideoDeviceName(name, index);
}
int ClarvoSessionApi::restartVideoCapture() {
    return ClarvoLib_RestartVideoCapture();
}
int ClarvoSessionApi::recordStart(const char* fileName, int mode) {
    return ClarvoLib_Record_Start(fileName, mode);
}
int ClarvoSessionApi::recordStop(int mode) {
    return ClarvoLib_Record_Stop(mode);
}

// Returns null for a reason without a text of its own; dispatch then closes the window without a
// box.
const char* loginRefusedText(int reason) {
    switch (reason) {
        case parla::protocol::kRefuseProtocol:
            return "与服务器通讯的协议版本不匹配！";
        case parla::protocol::kRefuseServerFull:
            return "服务器人数已满！";
        case parla::protocol::kRefuseRoomFull:
            return "房间人数已满！";
        case parla::protocol::kRefuseAlreadyIn:
            return "此帐号已经在房间了！";
        case parla::protocol::kRefuseReplaced:
            return "此帐号再次进入房间了！本窗口要被关闭！";
        default:
            return nullptr;
    }
}

namespace {
void box(const char* text) {
    platform::showMessageBox(text, kAppCaption, platform::kMbOk);
}
}  // namespace

// dispatch passes type 1 for a member who joins and 0 for one who leaves.
std::string arrivalRecord(int type, const User& u) {
    return chat::buildArrivalRecord(type, u.gid, u.nickGid, u.nickName, u.vip, u.title);
}

std::optional<chat::ChatMember> RoomWindowCore::Directory::memberBySession(int sessionId) const {
    User u;
    if (!members.find(sessionId, u)) {
        return std::nullopt;
    }
    return chat::ChatMember{u.nickName, u.gid};
}

// A null adminNick means the member acted alone. With nick A, taken and admin B the visible text
// is "A被管理员B递麦！", and without B it is "A上麦！". The inner font tags colour the names blue, and the
// last closing tag ends the red that covers the whole line.
std::string micNotice(const std::string& nick, bool taken, const std::string* adminNick) {
    std::string s = "<font color=red><font color=blue>" + nick;
    if (adminNick != nullptr) {
        s += taken ? "</font>被管理员<font color=blue>" + *adminNick + "</font>递麦！</font>"
                   : "</font>被管理员<font color=blue>" + *adminNick + "</font>收麦！</font>";
    } else {
        s += taken ? "</font>上麦！</font>" : "</font>放麦！</font>";
    }
    return s;
}

RoomWindowCore::RoomWindowCore(SessionValues& values, SessionApi& session, PictureFactory* pictures,
                               const platform::Clock& clock)
    : values_(values), session_(session), members_(pictures, nullptr) {
    // The models are made here, before any callback can be registered, so onFrame finds a model at
    // each valid position.
    for (int i = 0; i < kVideoWindows; ++i) {
        videos_[static_cast<std::size_t>(i)] = std::make_unique<VideoWindowModel>(i, clock);
    }
}

RoomWindowCore::~RoomWindowCore() {
    // Taking lock_ waits for an onFrame call in progress, and later ones return early, so no frame
    // is drawn into a window that is being destroyed.
    beginClose();
    for (auto& v : videos_) {
        v->destroy();
    }
}

// Set under lock_ because onEvent reads target_ from the library's callback; a null target makes
// it drop events.
void RoomWindowCore::setTarget(platform::MessageTarget* target) {
    std::lock_guard guard(lock_);
    target_ = target;
}

// The user pointer is the object that configureSession passed as PARAM_EVENT_USER.
void RoomWindowCore::eventCallback(const SessionEvent* event, const void* data, std::int32_t length,
                                   void* user) {
    if (user == nullptr || event == nullptr) {
        return;
    }
    static_cast<RoomWindowCore*>(user)->onEvent(event, data, length);
}

void RoomWindowCore::onEvent(const SessionEvent* event, const void* data, std::int32_t length) {
    // The copies are made before the lock is taken: it is held over the post only.
    auto copy = std::make_unique<SessionEvent>(*event);
    std::unique_ptr<EventData> block;
    if (data != nullptr && length > 0) {
        block = std::make_unique<EventData>();
        // Bytes past the payload read as zero. A payload larger than the block is cut to fit, and
        // length holds the number of bytes copied, not the number received.
        std::memset(block->bytes, 0, sizeof block->bytes);
        const std::size_t n = static_cast<std::size_t>(length) < sizeof block->bytes
                                  ? static_cast<std::size_t>(length)
                                  : sizeof block->bytes;
        std::memcpy(block->bytes, data, n);
        block->length = static_cast<std::int32_t>(n);
    }
    std::lock_guard guard(lock_);
    if (closing_ || target_ == nullptr) {
        return;
    }
    // A successful post hands both blocks to the message, and handleMessage frees them. When the
    // post fails the smart pointers still own them and free them here. An event without data
    // travels with a null lParam.
    if (target_->post(kMsgSessionEvent, reinterpret_cast<std::uintptr_t>(copy.get()),
                      reinterpret_cast<std::intptr_t>(block.get()))) {
        copy.release();
        block.release();
    }
}

void RoomWindowCore::frameCallback(const void* pixels, std::int32_t bytes, const void* bitmapInfo,
                                   void* user, std::int32_t sid, std::int32_t position) {
    if (user == nullptr) {
        return;
    }
    static_cast<RoomWindowCore*>(user)->onFrame(pixels, bytes, bitmapInfo, sid, position);
}

void RoomWindowCore::onFrame(const void* pixels, std::int32_t bytes, const void* bitmapInfo,
                             std::int32_t sid, std::int32_t position) {
    // Unlike onEvent, this holds lock_ for the whole drawing, including the drawPreview hook, so
    // beginClose cannot return while a frame is being drawn.
    std::lock_guard guard(lock_);
    if (closing_) {
        return;
    }
    const auto* format = static_cast<const BitmapInfoHeader*>(bitmapInfo);
    const std::size_t n = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
    const std::int32_t own = values_.ownSessionId.load();
    const bool holding = values_.ownMicState.load() == kMicHolding;
    // Position -1 feeds the preview. While the own mic is held, the same picture is also drawn in
    // those of the windows 0 to 2 whose holder is the own session.
    if (position == -1) {
        if (hooks.drawPreview) {
            hooks.drawPreview(pixels, n, format);
        }
        if (holding) {
            for (int i = 0; i < 3; ++i) {
                if (video(i).holder() == own) {
                    video(i).drawFrame(pixels, n, format, sid);
                }
            }
        }
        return;
    }
    if (position < 0 || position >= kVideoWindows) {
        return;
    }
    // The windows of the own session are already drawn from position -1; without this test the
    // same picture would arrive there from two sources.
    if (holding && sid == own) {
        return;
    }
    video(position).drawFrame(pixels, n, format, sid);
}

void RoomWindowCore::configureSession(const RoomSettings& settings, const RoomPara& rp) {
    auto setInt = [this](int code, int value) {
        session_.setParameter(code, &value, sizeof value);
    };
    // Passes the pointer itself as the value, whereas setInt passes the address of an int; the
    // callbacks below are handed over in the same way as pointers.
    auto setPtr = [this](int code, const void* p) { session_.setParameter(code, p, sizeof p); };
    setInt(PARAM_PROXY_TYPE, NET_PROXY_DIRECT);
    setInt(PARAM_PROXY_AUTH, 0);
    setInt(PARAM_AUDIO, 1);
    setInt(PARAM_VIDEO, 1);
    // Each user pointer is set before its callback, because the callbacks ignore a call whose user
    // is null.
    setPtr(PARAM_VIDEO_USER, this);
    const ClarvoFrameCallback frame = &RoomWindowCore::frameCallback;
    session_.setParameter(PARAM_VIDEO_CALLBACK, reinterpret_cast<const void*>(frame), sizeof frame);
    setPtr(PARAM_EVENT_USER, this);
    const ClarvoEventCallback event = &RoomWindowCore::eventCallback;
    session_.setParameter(PARAM_EVENT_CALLBACK, reinterpret_cast<const void*>(event), sizeof event);
    setInt(PARAM_VIDEO_DEVICE, settings.vdevice);
    setInt(PARAM_VIDEO_CODEC, settings.codec);
    setInt(PARAM_VIDEO_BITRATE, rp.mBitrate);
}

int RoomWindowCore::login(const LaunchParameters& lp, const RoomPara& rp, const UserPara& up) {
    platform::MessageTarget* target;
    {
        std::lock_guard guard(lock_);
        // Copied under lock_ and used after its release: a callback that came during
        // session_.login would otherwise wait for the lock in onEvent.
        target = target_;
    }
    const LoginRequest request = buildLoginRequest(lp, rp, up, target);
    const int result = session_.login(request);
    // Stored whatever the login call returned. dispatch hands liveRoom to members_.add, and
    // EVT_MEMBER_LEVEL can replace ownLevel later.
    values_.ownLevel = up.levelInRoom;
    values_.liveRoom = isLiveRoom(rp.v2, rp.v3);
    return result;
}

void RoomWindowCore::beginClose() {
    std::lock_guard guard(lock_);
    closing_ = true;
}

void RoomWindowCore::closeSequence(const LaunchParameters& lp,
                                   const std::function<void(int ms)>& wait) {
    // Closing starts before the notice is sent, so events and frames that arrive during the post
    // and the wait are dropped. A failed post is logged and does not stop the close; an empty
    // persistUrl skips the post but not the wait.
    beginClose();
    const std::string body = leaveNoticeBody(lp);
    if (!lp.persistUrl.empty() && !PostForm(lp.persistUrl, body.c_str(), body.size())) {
        appLog().write(platform::Log::kError, PostFormLastError());
    }
    if (wait) {
        wait(kLeaveNoticeWaitMs);
    }
}

bool RoomWindowCore::closing() const {
    std::lock_guard guard(lock_);
    return closing_;
}

void RoomWindowCore::quit() {
    if (hooks.quit) {
        hooks.quit();
    }
}

void RoomWindowCore::setOwnMicState(int state) {
    // The value is stored before the hook runs, so a panel that reads it while refreshing sees the
    // new state.
    values_.ownMicState = state;
    if (hooks.refreshMicPanel) {
        hooks.refreshMicPanel();
    }
}

MemberMenuState RoomWindowCore::memberMenuState(const User& member, bool adminItems) {
    MemberMenuState s;
    s.member = member;
    s.ownSessionId = values_.ownSessionId.load();
    s.ownLevel = values_.ownLevel;
    s.ownRole = values_.ownRole;
    s.liveRoom = values_.liveRoom;
    s.adminItems = adminItems;
    for (int i = 0; i < 3; ++i) {
        s.micModes[static_cast<std::size_t>(i)] = video(i).mode();
        // A free window has holder 0, so a member with session id 0 would seem to hold each free
        // mic without the first test.
        if (member.sessionId != 0 && video(i).holder() == member.sessionId) {
            s.memberHoldsMic = true;
        }
    }
    return s;
}

void RoomWindowCore::openMemberMenu(std::int32_t sid, bool adminItems) {
    User u;
    // Nothing opens for session 0, for a member who is no longer listed, or once closing has
    // begun.
    if (closing() || sid == 0 || !members_.find(sid, u) || !hooks.memberMenu) {
        return;
    }
    hooks.memberMenu(memberMenuState(u, adminItems));
}

void RoomWindowCore::pollTimers() {
    for (auto& v : videos_) {
        v->poll();
    }
}

void RoomWindowCore::handleMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (msg) {
        case kMsgSessionEvent: {
            // Ownership is taken back before any test, so an event dropped during the close is
            // freed too.
            std::unique_ptr<SessionEvent> event(reinterpret_cast<SessionEvent*>(wParam));
            std::unique_ptr<EventData> data(reinterpret_cast<EventData*>(lParam));
            // Events posted before the close began are dropped with it.
            if (event && !closing()) {
                dispatch(*event, data ? data->bytes : nullptr,
                         data ? static_cast<std::size_t>(data->length) : 0);
                // A chat line shows at once when its page is free, not at the next tick.
                if (event->values[0] == EVT_DATA_READY) {
                    display_.FlushChatQueues();
                }
            }
            break;
        }
        case kMsgAudioLevel: {
            if (closing()) {
                break;
            }
            // Goes through the signed type of the same width, so a negative level sent in wParam
            // keeps its sign.
            const int level = static_cast<int>(static_cast<std::intptr_t>(wParam));
            const std::intptr_t slot = lParam;
            // lParam picks the meter: 0 to 2 is a video window, -1 the own input and 0xFFFF the
            // output. The input meter is given 0 unless the own mic is held.
            if (slot >= 0 && slot <= 2) {
                video(static_cast<int>(slot)).setLevel(level);
                if (hooks.videoChanged) {
                    hooks.videoChanged(static_cast<int>(slot));
                }
            } else if (slot == -1) {
                if (hooks.micInputLevel) {
                    hooks.micInputLevel(values_.ownMicState.load() == kMicHolding ? level : 0);
                }
            } else if (slot == 0xFFFF) {
                if (hooks.micOutputLevel) {
                    hooks.micOutputLevel(level);
                }
            }
            break;
        }
        case kMsgChooseMember: {
            User u;
            // A nonzero wParam is a session id; with 0 the member is looked up by the gid in
            // lParam.
            const bool found = wParam != 0
                                   ? members_.find(static_cast<std::int32_t>(wParam), u)
                                   : members_.findByGid(static_cast<std::int32_t>(lParam), u);
            if (found && hooks.setChatTarget) {
                hooks.setChatTarget(u);
            }
            break;
        }
        case kMsgMemberMenu:
            openMemberMenu(static_cast<std::int32_t>(wParam), true);
            break;
        case kMsgMemberDetail:
            if (hooks.showMemberDetails) {
                hooks.showMemberDetails(static_cast<std::int32_t>(wParam));
            }
            break;
        default:
            break;
    }
}

// values[0] is the event code, and the meaning of the other values depends on it. Runs from
// handleMessage, not from the library's callback, so it may show boxes and call hooks without
// holding lock_.
void RoomWindowCore::dispatch(const SessionEvent& event, const std::uint8_t* data,
                              std::size_t length) {
    const std::int32_t* v = event.values;
    const std::int32_t own = values_.ownSessionId.load();
    switch (v[0]) {
        case EVT_LOGIN_ACK:
            // v[1] = 0 is a refusal with its reason in v[2]; any other value needs no action here.
            if (v[1] == 0) {
                if (const char* text = loginRefusedText(v[2])) {
                    box(text);
                }
                quit();
            }
            break;
        case EVT_KICKED:
            // The session is closed before the box appears, so its end does not depend on when the
            // user answers.
            session_.closeClient();
            box(kKickedText);
            quit();
            break;
        case EVT_LOGGED_IN:
            // Must be stored before the own join event is handled, which is recognised by
            // comparing its session id with this one.
            values_.ownSessionId = v[1];
            values_.ownGroupId = v[2];
            setOwnMicState(kMicIdle);
            display_.setOwnSessionId(v[1]);
            display_.enqueue(chat::ChatQueue::kPrivateInfo, kLoginSuccessText);
            break;
        case EVT_MEMBER_JOIN: {
            const std::int32_t sid = v[1];
            if (!members_.add(v[3], data, length, v[2], sid, values_.liveRoom)) {
                quit();
                break;
            }
            User u;
            // The own join switches the arrival lines on. If joins come for sessions 5, 8, 9 (own)
            // and 12, only 9 and 12 get a line, so the members listed before the own entry do not
            // fill the chat.
            if (sid == own && members_.find(sid, u)) {
                values_.ownRole = u.role;
                memberSeen_ = true;
            }
            if (memberSeen_ && members_.find(sid, u)) {
                display_.enqueue(chat::ChatQueue::kArrivals, arrivalRecord(1, u));
            }
            break;
        }
        case EVT_MEMBER_LEAVE: {
            const std::int32_t sid = v[1];
            User u;
            // The line is built before removeBySession, because it needs the member's name and
            // title from the list.
            if (memberSeen_ && members_.find(sid, u)) {
                display_.enqueue(chat::ChatQueue::kArrivals, arrivalRecord(0, u));
            }
            members_.removeBySession(sid);
            if (hooks.chatTargetSid && hooks.chatTargetSid() == sid && hooks.clearChatTarget) {
                hooks.clearChatTarget();
            }
            break;
        }
        case EVT_MEMBER_LEVEL:
            // The own level is kept in values_ as well as in the member list, since
            // memberMenuState reads it from there.
            if (v[1] == own) {
                values_.ownLevel = v[2];
            }
            members_.setLevel(v[1], v[2]);
            break;
        case EVT_CHAT_ENABLE:
            if (v[1] == own) {
                if (hooks.chatEnable) {
                    hooks.chatEnable(v[2]);
                }
                if (v[2] != 0) {
                    display_.enqueue(chat::ChatQueue::kPrivateInfo, kChatEnabledText);
                }
            }
            break;
        case EVT_VIDEO_INFO:
            members_.setVideoMark(v[1], v[2]);
            break;
        case EVT_TOKEN_STATUS:
            tokenStatus(v[1], v[2], v[3], v[4]);
            break;
        case EVT_TOKEN_OP:
            if (v[1] == parla::protocol::kTokenOpJoinQueue) {
                members_.micQueueAppend(v[2]);
                // The own state changes to queued only if the member list knows the session; the
                // leave branch below needs no such test.
                if (v[2] == own && members_.contains(v[2])) {
                    setOwnMicState(kMicQueued);
                }
            } else if (v[1] == parla::protocol::kTokenOpLeaveQueue) {
                members_.micQueueRemove(v[2]);
                if (v[2] == own) {
                    setOwnMicState(kMicIdle);
                }
            }
            break;
        case EVT_TOKEN_OP_EX:
            // A move within the queue also sets the own state to queued, so the panel agrees with
            // the list.
            if (v[1] == parla::protocol::kTokenOpExQueueMove) {
                members_.micQueueMove(v[2], v[3]);
                if (v[2] == own && members_.contains(v[2])) {
                    setOwnMicState(kMicQueued);
                }
            }
            break;
        case EVT_TOKEN_CONFIG:
            // Mic ids start at 1 and windows at 0, so id 1 configures window 0; the range test
            // keeps the index valid.
            if (v[1] >= 1 && v[1] <= parla::protocol::kMicCount) {
                video(v[1] - 1).setMicConfig(v[2], v[3]);
                if (hooks.videoChanged) {
                    hooks.videoChanged(v[1] - 1);
                }
            }
            break;
        case EVT_DATA_READY:
            // Only takes the waiting data in; handleMessage flushes the chat queues as soon as
            // this event is done.
            if (roomData_ != nullptr) {
                display_.ReceiveRoomData(*roomData_);
            }
            break;
        case EVT_ERROR:
            if (v[1] == ERR_CONNECT) {
                box(kConnectFailedText);
                quit();
            } else if (v[1] == ERR_CHANNEL) {
                box(kConnectionErrorText);
                quit();
            } else if (v[1] == ERR_SILENCE) {
                appLog().write(platform::Log::kWarn, "HEARTBEAT LOST!");
            }
            break;
        default:
            break;
    }
}

// Applies a mic being taken or released: first the window's holder, then the own state and the
// queue, last the chat notice. A mic id out of range or a session not in the member list changes
// nothing.
void RoomWindowCore::tokenStatus(std::int32_t sid, std::int32_t tokenId, std::int32_t status,
                                 std::int32_t commandSid) {
    User u;
    if (tokenId < 1 || tokenId > parla::protocol::kMicCount || !members_.find(sid, u)) {
        return;
    }
    VideoWindowModel& w = video(tokenId - 1);
    const bool own = sid == values_.ownSessionId.load();
    const bool taken = status == parla::protocol::kTokenHeld;
    if (taken) {
        w.setHolderName(u.nickName);
        w.setHolder(sid);
        if (own) {
            // Set directly rather than through setOwnMicState, so that the preview is hidden
            // before the panel refreshes.
            values_.ownMicState = kMicHolding;
            if (hooks.hidePreview) {
                hooks.hidePreview();
            }
            if (hooks.refreshMicPanel) {
                hooks.refreshMicPanel();
            }
        }
        // Whoever takes a mic no longer waits for one, so the queue entry goes.
        members_.micQueueRemove(sid);
    } else {
        w.setHolderName("");
        w.setHolder(0);
        if (own) {
            setOwnMicState(kMicIdle);
        }
    }
    if (hooks.videoChanged) {
        hooks.videoChanged(tokenId - 1);
    }
    User admin;
    // Without a known commanding member the notice reads as the member's own act. Notices about
    // the own mic go to the private pane, those about others to the public one.
    const bool byAdmin = commandSid != 0 && members_.find(commandSid, admin);
    display_.enqueue(own ? chat::ChatQueue::kPrivateInfo : chat::ChatQueue::kPublicInfo,
                     micNotice(u.nickName, taken, byAdmin ? &admin.nickName : nullptr));
}

}  // namespace parla::room
