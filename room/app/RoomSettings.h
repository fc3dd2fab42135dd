// The room client's settings from section "ROOM" of "parla.ini".
#pragma once

#include <string>

#include "platform/UserFolders.h"

namespace parla::room {

struct RoomSettings {
    int log = 3;      // log level 0-4
    int vdevice = 0;  // camera index
    int codec = 0;    // video codec choice 0-2
    std::string ip;   // room server address override; empty: none
    int port = 0;     // room server port override; 0: none
    int mm = 0;       // non-zero: several room clients at once
    // The service code page of peer texts (platform::CodePage); empty: keep.
    std::string codePage;
    // The recording-volume mixer the mic button opens (program and arguments, no shell).
    std::string volumeControl = "pavucontrol --tab=4";
};

// "parla.ini" of this installation (beside the program, or the user's; see
// platform/UserFolders.h).
platform::SettingsFile defaultSettings();

// Reads LOG, VDEVICE, CODEC, IP, PORT, MM (and CODEPAGE, VOLUMECONTROL) from section "ROOM".
// LOG, IP, PORT, MM and CODEPAGE keep their value when the key is absent or
// empty; VDEVICE and CODEC then become 0. Numbers read like the C library's
// decimal conversion (non-numeric: 0).
void readRoomSettings(const platform::SettingsFile& file, RoomSettings& settings);

}  // namespace parla::room
