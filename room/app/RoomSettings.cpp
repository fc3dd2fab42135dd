/*
 * Copies one section of the settings file over a RoomSettings that the caller supplies, so its
 * defaults or earlier values show through where a key is missing.
 */
#include "room/app/RoomSettings.h"

#include "platform/Decimal.h"
#include "platform/IniFile.h"

namespace parla::room {

platform::SettingsFile defaultSettings() {
    return platform::SettingsFile::locate();
}

void readRoomSettings(const platform::SettingsFile& file, RoomSettings& s) {
    const auto get = [&](const char* key) { return file.get(key, "ROOM"); };
    // Only an empty text keeps the old value: "0" is not empty and sets 0, as does a text without
    // a number.
    if (const std::string v = get("LOG"); !v.empty()) {
        s.log = platform::decimalToInt(v);
    }
    s.vdevice = platform::decimalToInt(get("VDEVICE"));
    s.codec = platform::decimalToInt(get("CODEC"));
    if (std::string v = get("IP"); !v.empty()) {
        s.ip = std::move(v);
    }
    if (const std::string v = get("PORT"); !v.empty()) {
        s.port = platform::decimalToInt(v);
    }
    if (const std::string v = get("MM"); !v.empty()) {
        s.mm = platform::decimalToInt(v);
    }
    if (std::string v = get("CODEPAGE"); !v.empty()) {
        s.codePage = std::move(v);
    }
    // VOLUMECONTROL also keeps its value when absent or empty, so the file cannot blank the
    // command.
    if (std::string v = get("VOLUMECONTROL"); !v.empty()) {
        s.volumeControl = std::move(v);
    }
}

}  // namespace parla::room
