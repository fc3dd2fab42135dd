// Who may do what in a room. Every level here is the server's own record of
// a member, never what a client claims.
#pragma once

#include "protocol/Codes.h"

namespace parla::server {

namespace proto = parla::protocol;

// Mic administration: hand a mic out, switch a mic's mode, set its duration, take it away.
constexpr bool mayAdministerMics(int actorLevel) {
    return actorLevel > proto::kLevelMember;
}

// Moving a member in the mic queue, kicking and muting.
constexpr bool mayModerate(int actorLevel, int targetLevel) {
    return actorLevel >= proto::kLevelAdmin && targetLevel < actorLevel;
}

// Appointing (500) or dismissing (100) a temporary administrator.
constexpr bool maySetLevel(int actorLevel, int targetLevel, int newLevel) {
    return actorLevel >= proto::kLevelOwner && targetLevel < actorLevel &&
           (newLevel == proto::kLevelAdmin || newLevel == proto::kLevelMember);
}

}  // namespace parla::server
