/*
 * Holds the rules of the mic button and the mic menu as plain functions: they take the current
 * state and return what to do, leaving boxes, commands and widgets to the caller.
 */
#include "room/window/MicRules.h"

#include <cctype>

#include "protocol/Codes.h"
#include "room/window/SessionValues.h"
#include "viewlib/ClarvoLib.h"

namespace parla::room {

MicButtonAction micButtonAction(int ownMicState, bool liveRoom, std::int32_t role,
                                std::int32_t levelInRoom) {
    MicButtonAction a;
    switch (ownMicState) {
        case kMicIdle:
            // A live room looks only at the role class, other rooms only at the level. A refusal
            // sets the box text and neither a command nor the volume control.
            if (liveRoom && parla::protocol::roleClass(role) != parla::protocol::kRoleClassHost) {
                a.box = kLiveRoomHostOnlyText;
            } else if (!liveRoom && levelInRoom < parla::protocol::kLevelMember) {
                a.box = kGuestNoQueueText;
            } else {
                a.openVolumeControl = true;
                a.command = CMD_TOKEN_OP_2;
            }
            break;
        case kMicQueued:
            a.command = CMD_TOKEN_OP_3;
            break;
        case kMicHolding:
            a.command = CMD_TOKEN_OP_1;
            break;
        default:
            break;
    }
    return a;
}

std::vector<MicMenuItem> micMenuItems(int mode, std::int32_t holder) {
    std::vector<MicMenuItem> items;
    using parla::protocol::kMicFree;
    using parla::protocol::kMicLocked;
    using parla::protocol::kMicOff;
    const MicMenuItem off{MicMenuItem::kSwitch, "(使用中)停用", kMicOff};
    const MicMenuItem free{MicMenuItem::kSwitch, "启用-自由麦", kMicFree};
    const MicMenuItem locked{MicMenuItem::kSwitch, "启用-锁定麦", kMicLocked};
    // Offers the two modes other than the current one; any value besides free and locked is
    // treated as off.
    if (mode == kMicFree) {
        items = {off, locked};
    } else if (mode == kMicLocked) {
        items = {off, free};
    } else {
        items = {free, locked};
    }
    items.push_back({MicMenuItem::kDuration, "修改麦序时长"});
    items.push_back({MicMenuItem::kSeparator, ""});
    // The last flag is true only while someone holds the mic.
    items.push_back({MicMenuItem::kTakeAway, "收麦", 0, holder != 0});
    return items;
}

// At most four digits keep the sum within 9999, so it can't overflow. 0060 gives 60 and 0000 is
// refused; value is written only on success.
bool parseMicDuration(const std::string& text, int& value) {
    if (text.empty() || text.size() > 4) {
        return false;
    }
    int v = 0;
    for (char c : text) {
        // The cast matters because isdigit is undefined for negative char values, which UTF-8
        // bytes can be.
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 9999) {
        return false;
    }
    value = v;
    return true;
}

}  // namespace parla::room
