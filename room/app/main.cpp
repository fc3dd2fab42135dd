// demba: the room client. Start-up, then the room window; without the Qt
// programs (PARLA_GUI off) it stops after the room check and prints what it got.
#include <cstdio>

#include "parla/Version.h"
#include "room/app/CdembaApp.h"
#ifdef PARLA_ROOM_WINDOW
#include "room/window/views/RunRoomWindow.h"
#endif

namespace {

[[maybe_unused]] void printRoomCheck(const parla::room::CdembaApp& app) {
    const auto& lp = app.launchParameters();
    const auto& rp = app.roomPara();
    const auto& up = app.userPara();
    std::printf("GID=%d NICKGID=%d NICKNAME=%s ROOMID=%d ROOMNAME=%s\n", lp.gid, lp.nickGid,
                lp.nickName.c_str(), lp.roomId, lp.roomName.c_str());
    std::printf("SERVERIP=%s SERVERPORT=%d V1=%d V2=%d V3=%d M_BITRATE=%d\n", rp.serverIp.c_str(),
                rp.serverPort, rp.v1, rp.v2, rp.v3, rp.mBitrate);
    std::printf("WELCOME=%s SMALLBANNER_URL=%s\n", rp.welcome.c_str(), rp.smallBannerUrl.c_str());
    std::printf("ICON=%d VIP=%d BADGE=%d LEVELINROOM=%d TITLE=%d ROLE=%d\n", up.icon, up.vip,
                up.badge, up.levelInRoom, up.title, up.role);
}

}  // namespace

int main(int argc, char** argv) {
    if (parla::printVersionIfAsked("demba", argc, argv)) {
        return 0;
    }
    if (parla::room::wantsUsage(argc, argv)) {
        std::fputs(parla::room::kUsage, stdout);
        return 0;
    }
#ifdef PARLA_ROOM_WINDOW
    // The Qt application comes first, so that the start-up's boxes show.
    return parla::room::runRoomClient({}, argc, argv);
#else
    parla::room::CdembaApp app;
    app.InitInstance();
    int rc = 1;
    if (app.outcome() == parla::room::CdembaApp::Outcome::kReady) {
        printRoomCheck(app);
        rc = 0;
    }
    app.ExitInstance();
    return rc;
#endif
}
