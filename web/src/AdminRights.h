// Who may act on a member of a room: the level rule and the role-class checks
// of kicks, no-chat and IP bans. The back end's records and the room client's
// menu follow the same rules; every value here is the service's own record.
#pragma once

#include <cstdint>

#include "protocol/Codes.h"

namespace web {

inline constexpr std::int32_t kAdminLevel = parla::protocol::kLevelAdmin;
// Members with this VIP or more are protected from some role classes.
inline constexpr std::int32_t kProtectedVip = 5;

// The role class: the low 7 bits of a member's role in the room.
using parla::protocol::roleClass;

// An administrator acts only on members below his own level.
constexpr bool levelAllows(std::int32_t ownLevel, std::int32_t targetLevel) {
    return ownLevel >= kAdminLevel && targetLevel < ownLevel;
}

// Check A (kick, no text chat): classes 0, 1, 2 and 4 may not touch a protected VIP.
constexpr bool roleMayKickOrMute(std::int32_t ownRole, std::int32_t targetVip) {
    const std::int32_t r = roleClass(ownRole);
    return !(targetVip >= kProtectedVip && (r == 0 || r == 1 || r == 2 || r == 4));
}

// Check B (IP ban): classes 0 and 1 never; 2 and 4 not on a protected VIP.
constexpr bool roleMayBan(std::int32_t ownRole, std::int32_t targetVip) {
    const std::int32_t r = roleClass(ownRole);
    if (r == 0 || r == 1) {
        return false;
    }
    return !(targetVip >= kProtectedVip && (r == 2 || r == 4));
}

enum class AdminAction { kKick, kBan, kMute };

// Level rule and role check together.
constexpr bool mayAct(AdminAction action, std::int32_t ownLevel, std::int32_t ownRole,
                      std::int32_t targetLevel, std::int32_t targetVip) {
    if (!levelAllows(ownLevel, targetLevel)) {
        return false;
    }
    return action == AdminAction::kBan ? roleMayBan(ownRole, targetVip)
                                       : roleMayKickOrMute(ownRole, targetVip);
}

}  // namespace web
