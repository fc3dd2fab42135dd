// The member menu without its widgets: which items a right click on a member offers, the
// permission checks of the administrator's actions, and carrying out the chosen item (record
// to the persist service, session command, notice to the member).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Codes.h"
#include "room/window/User.h"

namespace parla::room::chat {
class RoomDataChannel;
}
namespace parla::platform {
class Log;
}

namespace parla::room {

class SessionApi;

// Menu item identifiers.
enum MemberMenuItem : int {
    kMenuViewDetails = 3,
    kMenuInsertQueue = 101,
    kMenuHandMic1 = 102,
    kMenuHandMic2 = 103,
    kMenuHandMic3 = 104,
    kMenuKick = 111,
    kMenuBanIp = 112,
    kMenuNoChat = 113,
    kMenuMakeTempAdmin = 121,
    kMenuUnmakeTempAdmin = 122,
};

// Levels of the menu's rules.
inline constexpr std::int32_t kMenuAdminLevel = parla::protocol::kLevelAdmin;
inline constexpr std::int32_t kMenuOwnerLevel = parla::protocol::kLevelOwner;
inline constexpr std::int32_t kMenuMemberLevel = parla::protocol::kLevelMember;
// Background of the popup.
inline constexpr std::uint32_t kMenuBackground = 0xE0E0E0;

struct MenuEntry {
    int id = 0;  // 0: separator
    std::string text;
    bool greyed = false;
};

// The values a menu is built from.
struct MemberMenuState {
    User member;
    std::int32_t ownSessionId = 0;
    std::int32_t ownLevel = 0;
    std::int32_t ownRole = 0;
    std::array<int, 3> micModes{1, 1, 1};  // 0: off
    bool memberHoldsMic = false;
    bool liveRoom = false;
    bool adminItems = true;  // false on a video window
};

// Own level 500 or more, and the member below it or the user himself.
bool hasAdminRights(std::int32_t ownLevel, std::int32_t memberLevel, bool self);

std::vector<MenuEntry> buildMemberMenu(const MemberMenuState& s);

enum class AdminCheck { kKick, kBanIp, kNoChat };
// Checks A (kick, no text chat) and B (ban IP) on the own role class (low 7 bits).
bool permitted(AdminCheck check, std::int32_t ownRole, std::int32_t memberVip);
// "嘿嘿，你没有将 [nickname] ... 的权限！" (UTF-8).
std::string refusalText(AdminCheck check, const std::string& nickname);

// Texts of the notices to the affected member.
inline constexpr const char* kKickNotice = "踢出房间了！";
inline constexpr const char* kBanNotice = "加入了房间黑名单了！";
inline constexpr const char* kNoChatNotice = "禁止发言5分钟！";

// The insert-into-queue dialog's field: 1 to 9.
inline constexpr int kQueuePositionMin = 1;
inline constexpr int kQueuePositionMax = 9;
std::optional<int> parseQueuePosition(const std::string& text);

// What carrying out an item needs.
struct MemberActionContext {
    SessionApi* session = nullptr;
    chat::RoomDataChannel* roomData = nullptr;
    platform::Log* log = nullptr;
    std::int32_t gid = 0;
    std::string token;
    std::int32_t roomId = 0;
    std::string persistUrl;
    std::int32_t ownRole = 0;
    // Posts a body; false with the poster's error text on failure.
    std::function<bool(const std::string& url, const std::string& body, std::string& error)> post;
    std::function<void(const std::string& text)> box;  // the permission box
    // Runs the insert-into-queue dialog; the position on OK.
    std::function<std::optional<int>(std::int32_t sessionId)> askQueuePosition;
    // Posts message 8236 with the member's GID.
    std::function<void(std::int32_t gid)> showDetails;
};

// Carries out a chosen item; the item, or 0 when it was refused or cancelled.
int carryOutMemberAction(int item, const User& member, MemberActionContext& ctx);

}  // namespace parla::room
