// Who may act on a member of a room: the level rule and the role-class checks
// of kicks, no-chat and IP bans. The back end's records and the room client's
// menu follow the same rules; every value here is the service's own record.
#pragma once

#include <cstdint>

#include "protocol/Codes.h"

namespace parla::web {

inline constexpr std::int32_t kAdminLevel = parla::protocol::kLevelAdmin;
// The role class (the low 7 bits of a member's role in the room) and its checks.
using parla::protocol::kProtectedVip;
using parla::protocol::roleClass;
using parla::protocol::roleMayBan;
using parla::protocol::roleMayKickOrMute;

// An administrator acts only on members below his own level.
constexpr bool levelAllows(std::int32_t ownLevel, std::int32_t targetLevel) {
    return ownLevel >= kAdminLevel && targetLevel < ownLevel;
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

}  // namespace parla::web
