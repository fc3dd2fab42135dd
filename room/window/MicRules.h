// Rules of the mic button, the administrator's mic menu and the duration dialog.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Codes.h"

namespace parla::room {

inline constexpr const char* kLiveRoomHostOnlyText = "呀，直播房只有主播才能上麦！:(";
inline constexpr const char* kGuestNoQueueText = "呀，游客不能排麦！请您去注册个帐号吧！";

struct MicButtonAction {
    int command = 0;                 // ClarvoLib_Command code; 0 = nothing is sent
    const char* box = nullptr;       // box text shown instead
    bool openVolumeControl = false;  // start the recording-volume mixer first
};

// What the mic button does for the own mic state (1, 2, 3), the room kind,
// the own role and level in the room (UserPara).
MicButtonAction micButtonAction(int ownMicState, bool liveRoom, std::int32_t role,
                                std::int32_t levelInRoom);

// One item of a video window's mic menu.
struct MicMenuItem {
    enum Kind { kSwitch, kDuration, kSeparator, kTakeAway };
    Kind kind;
    std::string text;
    int mode = 0;         // kSwitch: 0 off, 1 free, 2 locked
    bool enabled = true;  // kTakeAway: greyed without a holder
};
std::vector<MicMenuItem> micMenuItems(int mode, std::int32_t holder);
// Whether the menu opens: own level above 100 and not a live room.
inline bool micMenuAllowed(std::int32_t ownLevel, bool liveRoom) {
    return ownLevel > parla::protocol::kLevelMember && !liveRoom;
}

// The duration dialog's field: a whole number from 1 to 9999.
bool parseMicDuration(const std::string& text, int& value);

}  // namespace parla::room
