// demba: the room client. Until the room window exists the program runs the
// start-up up to the room check and prints what it got.
#include <cstdio>

#include "room/app/CdembaApp.h"

int main() {
    room::CdembaApp app;
    app.InitInstance();
    const bool ready = app.outcome() == room::CdembaApp::Outcome::kReady;
    if (ready) {
        const auto& lp = app.launchParameters();
        const auto& rp = app.roomPara();
        const auto& up = app.userPara();
        std::printf("GID=%d NICKGID=%d NICKNAME=%s ROOMID=%d ROOMNAME=%s\n", lp.gid, lp.nickGid,
                    lp.nickName.c_str(), lp.roomId, lp.roomName.c_str());
        std::printf("SERVERIP=%s SERVERPORT=%d V1=%d V2=%d V3=%d M_BITRATE=%d\n",
                    rp.serverIp.c_str(), rp.serverPort, rp.v1, rp.v2, rp.v3, rp.mBitrate);
        std::printf("WELCOME=%s SMALLBANNER_URL=%s\n", rp.welcome.c_str(),
                    rp.smallBannerUrl.c_str());
        std::printf("ICON=%d VIP=%d BADGE=%d LEVELINROOM=%d TITLE=%d ROLE=%d\n", up.icon, up.vip,
                    up.badge, up.levelInRoom, up.title, up.role);
    }
    app.ExitInstance();
    return ready ? 0 : 1;
}
