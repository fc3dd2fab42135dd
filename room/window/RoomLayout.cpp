/*
 * Works out the values the room window starts from: pane rectangles for a client size, the title,
 * the login request and the leave notice. The functions hold no state of their own.
 * buildLoginRequest draws on roomParaText, and both use isLiveRoom on V2 and V3 to tell a live
 * room from an ordinary one.
 */
#include "room/window/RoomLayout.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "room/chat/Consume.h"
#include "room/window/SessionValues.h"
#include "room/window/User.h"

namespace parla::room {

namespace {
Rect at(int left, int top, int width, int height) {
    return Rect{left, top, left + width, top + height};
}
}  // namespace

RoomLayout computeLayout(int w, int h, bool liveRoom) {
    RoomLayout l;
    // Bottom edge of the video area: video0 ends at 46 + 320 = 366, the small videos at 368 + 170
    // = 538.
    const int y = liveRoom ? 366 : 538;
    // Public chat gets two thirds of the height both chats share: with h = 700, d is 359, so
    // public runs from 46 to 405 and private from 407 to 581, two pixels above the input at 583.
    const int d = (2 * h - 322) / 3;
    l.smallVideos = !liveRoom;
    l.banner = at(2, 1, w - 4, 44);
    l.tab = at(w - 206, 46, 204, 25);
    l.tabPage = at(w - 206, 71, 204, h - 190);
    l.broadcast = at(w - 206, h - 117, 204, 115);
    l.video0 = at(2, 46, 410, 320);
    l.video1 = at(2, 368, 204, 170);
    l.video2 = at(208, 368, 204, 170);
    l.micPanel = at(2, y + 2, 410, 35);
    l.smallBanner = at(2, y + 39, 410, h - y - 41);
    l.chatInput = at(414, h - 117, w - 622, 115);
    l.publicChat = at(414, 46, w - 622, d);
    l.privateChat = at(414, d + 48, w - 622, h - d - 167);
    return l;
}

std::string roomWindowTitle(const LaunchParameters& lp) {
    return "Rivo音乐社区 - [" + lp.roomName + "]房间 - " + lp.nickName;
}

std::string roomParaText(const RoomPara& rp) {
    char text[64];
    if (isLiveRoom(rp.v2, rp.v3)) {
        std::snprintf(text, sizeof text, "%d;%d;%d", 43200, -1, -1);
    } else {
        std::snprintf(text, sizeof text, "%d;%d;%d", rp.v1, rp.v2, rp.v3);
    }
    return text;
}

LoginRequest buildLoginRequest(const LaunchParameters& lp, const RoomPara& rp, const UserPara& up,
                               ClarvoWindow window) {
    LoginRequest r;
    // Zeroes whatever is not filled below; the snprintf calls cut long text to its field and keep
    // the terminator.
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.serverHost, sizeof r.serverHost, "%s", rp.serverIp.c_str());
    r.serverPort = rp.serverPort;
    r.gid = lp.gid;
    r.roomId = lp.roomId;
    std::snprintf(r.roomPara, sizeof r.roomPara, "%s", roomParaText(rp).c_str());
    r.level = up.levelInRoom;
    const UserBlock block =
        buildUserBlock(up.icon, up.vip, up.badge, up.title, lp.nickGid, up.role, lp.nickName);
    std::memcpy(r.memberBlock, block.data(), block.size());
    r.delayedPlayout = isLiveRoom(rp.v2, rp.v3) ? 1 : 0;
    r.window = window;
    return r;
}

std::string leaveNoticeBody(const LaunchParameters& lp) {
    return chat::userActionBody(parla::protocol::kActionLeave, lp.roomId, lp.gid, lp.token);
}

}  // namespace parla::room
