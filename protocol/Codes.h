// Values carried in message fields that both ends interpret: member levels
// (LEVEL), the room role class, the codes of the mic and video messages, and the
// request types of the web service that the room client sends and the back end reads.
#pragma once

#include <cstdint>

namespace parla::protocol {

// LEVEL of a member in a room.
inline constexpr std::int32_t kLevelMember = 100;
inline constexpr std::int32_t kLevelAdmin = 500;
inline constexpr std::int32_t kLevelOwner = 900;

// The role class is the low 7 bits of a member's role; bit 7 is a mark of its own.
inline constexpr std::int32_t kRoleClassMask = 0x7F;
inline constexpr std::int32_t kRoleMark = 0x80;
// The class that hosts a live room.
inline constexpr std::int32_t kRoleClassHost = 4;
constexpr std::int32_t roleClass(std::int32_t role) {
    return role & kRoleClassMask;
}

// Members with this VIP or more are protected from some role classes.
inline constexpr std::int32_t kProtectedVip = 5;
// The role-class checks of the room's administration, the same for the room client's
// menu and the back end's records. Classes 3 and 5 or more are never held back.
// Kicking and muting: classes 0, 1, 2 and the host class may not touch a protected VIP.
constexpr bool roleMayKickOrMute(std::int32_t ownRole, std::int32_t targetVip) {
    const std::int32_t r = roleClass(ownRole);
    return !(targetVip >= kProtectedVip && (r == 0 || r == 1 || r == 2 || r == kRoleClassHost));
}
// Banning an IP: classes 0 and 1 never; 2 and the host class not a protected VIP.
constexpr bool roleMayBan(std::int32_t ownRole, std::int32_t targetVip) {
    const std::int32_t r = roleClass(ownRole);
    if (r == 0 || r == 1) {
        return false;
    }
    return !(targetVip >= kProtectedVip && (r == 2 || r == kRoleClassHost));
}

// TOKENOP of MSG_TOKEN_OP.
inline constexpr std::int32_t kTokenOpRelease = 1;     // give up the own mic, or take one away
inline constexpr std::int32_t kTokenOpJoinQueue = 2;   // join the mic queue
inline constexpr std::int32_t kTokenOpLeaveQueue = 3;  // leave the mic queue
inline constexpr std::int32_t kTokenOpFourth = 4;      // sent on request; neither end acts on it

// TOKENOP of MSG_TOKEN_OP_EX (P0, P1 as noted).
inline constexpr std::int32_t kTokenOpExHandMic = 0;      // member P0 gets mic P1
inline constexpr std::int32_t kTokenOpExMicMode = 1;      // mic P0 to mode P1
inline constexpr std::int32_t kTokenOpExMicDuration = 2;  // mic P0 to P1 seconds
inline constexpr std::int32_t kTokenOpExQueueMove = 3;    // member P0 to queue position P1

// Mics of a room: TOKENID 1 to kMicCount.
inline constexpr int kMicCount = 3;

// LOGINACK of MSG_LOGIN_ACK: 0 refuses the login, for the REASON given.
inline constexpr std::int32_t kLoginRefused = 0;
// REASON of a refused login.
enum LoginRefusal : std::int32_t {
    kRefuseProtocol = 1,      // protocol version is not 257
    kRefuseServerFull = 2,    // max-sessions reached
    kRefuseRoomFull = 3,      // max-room-members reached
    kRefuseAlreadyIn = 4,     // the account is in the room already (duplicate-login = refuse)
    kRefuseReplaced = 5,      // sent to the older session when the account logs in again
    kRefuseNotVerified = 6,   // the web back end has no recent room check for this login
    kRefuseVerifyFailed = 7,  // the web back end could not be asked (down, bad answer, time-out)
};

// CHATENABLE of MSG_CHAT_ENABLE.
inline constexpr std::int32_t kChatDisabled = 0;
inline constexpr std::int32_t kChatEnabled = 1;

// The kind byte of MSG_DATA: what the server relays to the whole room, or keeps between
// the sender and the member it is addressed to.
inline constexpr std::uint8_t kDataKindPublic = 0;
inline constexpr std::uint8_t kDataKindWhisper = 1;

// TOKENENABLE of MSG_TOKEN_CONFIG, and the mode P1 of kTokenOpExMicMode.
inline constexpr std::int32_t kMicOff = 0;     // switched off
inline constexpr std::int32_t kMicFree = 1;    // handed to the head of the queue when free
inline constexpr std::int32_t kMicLocked = 2;  // handed out by an administrator only

// TOKENSTATUS of MSG_TOKEN_STATUS.
inline constexpr std::int32_t kTokenFree = 0;  // the member no longer holds the mic
inline constexpr std::int32_t kTokenHeld = 1;  // the member holds the mic

// VIDEOSENDOP of MSG_VIDEO_SEND: whether the member named may send video.
inline constexpr std::int32_t kVideoSendOff = 0;
inline constexpr std::int32_t kVideoSendOn = 1;

// CONSUMETYPE of a consume request (a paid action).
inline constexpr std::int32_t kConsumeHorn = 10;
inline constexpr std::int32_t kConsumeGift = 30;

// TYPE of a persist request (a recorded user action). TOGID names the member for 2 to 5.
inline constexpr std::int32_t kActionFavourite = 1;
inline constexpr std::int32_t kActionAddFriend = 2;
inline constexpr std::int32_t kActionKick = 3;
inline constexpr std::int32_t kActionBlacklist = 4;
inline constexpr std::int32_t kActionNoChat = 5;
inline constexpr std::int32_t kActionLeave = 65535;

}  // namespace parla::protocol
