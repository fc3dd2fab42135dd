#include "room/app/RoomSettings.h"

#include "platform/Ini.h"
#include "platform/ProgramDirectory.h"

namespace room {

std::string defaultSettingsPath() {
    return platform::programDirectory() + "/parla.ini";
}

void readRoomSettings(const std::string& path, RoomSettings& s) {
    const auto get = [&](const char* key) { return platform::iniGet(key, "ROOM", path); };
    if (const std::string v = get("LOG"); !v.empty()) {
        s.log = platform::iniToInt(v);
    }
    s.vdevice = platform::iniToInt(get("VDEVICE"));
    s.codec = platform::iniToInt(get("CODEC"));
    if (std::string v = get("IP"); !v.empty()) {
        s.ip = std::move(v);
    }
    if (const std::string v = get("PORT"); !v.empty()) {
        s.port = platform::iniToInt(v);
    }
    if (const std::string v = get("MM"); !v.empty()) {
        s.mm = platform::iniToInt(v);
    }
    if (std::string v = get("CODEPAGE"); !v.empty()) {
        s.codePage = std::move(v);
    }
    if (std::string v = get("VOLUMECONTROL"); !v.empty()) {
        s.volumeControl = std::move(v);
    }
}

}  // namespace room
