// The room window's layout and its login request.
#pragma once

#include <string>

#include "room/app/LaunchParameters.h"
#include "room/window/SingleDrawObject.h"
#include "viewlib/ClarvoLib.h"

namespace parla::room {

struct RoomLayout {
    Rect banner, tab, broadcast, video0, video1, video2, micPanel, smallBanner, chatInput,
        publicChat, privateChat, tabPage;
    bool smallVideos = false;  // video windows 1 and 2 are shown
};

// Client area w x h; smallVideos when V2 >= 0 and V3 >= 0.
RoomLayout computeLayout(int w, int h, bool liveRoom);

// "Rivo音乐社区 - [room]房间 - nickname"
std::string roomWindowTitle(const LaunchParameters& lp);

// "%d;%d;%d" of V1, V2, V3; "43200;-1;-1" in a live room.
std::string roomParaText(const RoomPara& rp);

// The login of the room window (host and port after the local override).
LoginRequest buildLoginRequest(const LaunchParameters& lp, const RoomPara& rp, const UserPara& up,
                               ClarvoWindow window);

// The leave notice posted to PERSIST_URL at close (user action 65535), the
// token written as a JSON string.
std::string leaveNoticeBody(const LaunchParameters& lp);

}  // namespace parla::room
