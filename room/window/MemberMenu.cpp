/*
 * Decides what the member menu offers and carries out the item picked from it. buildMemberMenu
 * works from levels and the state of the mics; carryOutMemberAction then tests role and VIP value
 * for kick, IP ban and chat ban, so an item can be offered and still be refused. An accepted
 * action of these three is recorded at the persist service first and announced to the member last.
 * The helpers skip whatever the context leaves null or empty.
 */
#include "room/window/MemberMenu.h"

#include "platform/CodePage.h"
#include "platform/Log.h"
#include "room/chat/Consume.h"
#include "room/chat/RoomData.h"
#include "room/chat/RoomDataChannel.h"
#include "room/window/RoomWindowCore.h"
#include "viewlib/ClarvoLib.h"

namespace parla::room {

// Equal levels are not enough: with an own level of 500, a member at 499 qualifies and another at
// 500 doesn't, unless it is the user himself.
bool hasAdminRights(std::int32_t ownLevel, std::int32_t memberLevel, bool self) {
    return ownLevel >= kMenuAdminLevel && (memberLevel < ownLevel || self);
}

std::vector<MenuEntry> buildMemberMenu(const MemberMenuState& s) {
    std::vector<MenuEntry> menu = {{kMenuViewDetails, "查看用户资料", false}};
    const bool self = s.member.sessionId == s.ownSessionId;
    // Everyone else gets the details entry alone, and so does a video window, where adminItems is
    // false.
    if (!s.adminItems || !hasAdminRights(s.ownLevel, s.member.level, self)) {
        return menu;
    }
    if (!s.liveRoom) {
        menu.push_back({});
        // A member who holds a mic sees just the greyed queue item; the three hand-over items are
        // left out.
        if (s.memberHoldsMic) {
            menu.push_back({kMenuInsertQueue, "补麦", true});
        } else {
            menu.push_back({kMenuInsertQueue, "补麦", false});
            const char* names[3] = {"递到一麦", "递到二麦", "递到三麦"};
            for (int i = 0; i < 3; ++i) {
                // Relies on the three hand-over identifiers being consecutive, 102 to 104. An item
                // is greyed when its mic's mode is 0, meaning off.
                menu.push_back({kMenuHandMic1 + i, names[i], s.micModes[i] == 0});
            }
        }
    }
    if (!self) {
        menu.push_back({});
        menu.push_back({kMenuKick, "踢出房间", false});
        menu.push_back({kMenuBanIp, "封IP", false});
        menu.push_back({kMenuNoChat, "禁止文字聊天(5分钟)", false});
        // The outer test already excludes the user himself. Only a member exactly at member or
        // administrator level gets an entry here; other levels add neither a separator nor an
        // item.
        if (s.ownLevel >= kMenuOwnerLevel && s.member.level >= kMenuMemberLevel) {
            if (s.member.level == kMenuMemberLevel) {
                menu.push_back({});
                menu.push_back({kMenuMakeTempAdmin, "提为临管", false});
            } else if (s.member.level == kMenuAdminLevel) {
                menu.push_back({});
                menu.push_back({kMenuUnmakeTempAdmin, "取消临管", false});
            }
        }
    }
    return menu;
}

bool permitted(AdminCheck check, std::int32_t ownRole, std::int32_t memberVip) {
    return check == AdminCheck::kBanIp ? parla::protocol::roleMayBan(ownRole, memberVip)
                                       : parla::protocol::roleMayKickOrMute(ownRole, memberVip);
}

// The tail starts with the bracket that closes the nickname.
std::string refusalText(AdminCheck check, const std::string& nickname) {
    const char* tail = check == AdminCheck::kKick    ? "] 踢出房间的权限！"
                       : check == AdminCheck::kBanIp ? "] 封IP的权限！"
                                                     : "] 禁言的权限！";
    return "嘿嘿，你没有将 [" + nickname + tail;
}

// Accepts plain digits only, so signs and spaces are refused. Two characters are allowed, which
// makes 07 a valid 7, while 0 and 10 fail the range test.
std::optional<int> parseQueuePosition(const std::string& text) {
    if (text.empty() || text.size() > 2) {
        return std::nullopt;
    }
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + (c - '0');
    }
    if (v < kQueuePositionMin || v > kQueuePositionMax) {
        return std::nullopt;
    }
    return v;
}

namespace {

void command(MemberActionContext& ctx, int code, int a1, std::intptr_t a2 = 0) {
    if (ctx.session != nullptr) {
        ctx.session->command(code, a1, a2);
    }
}

// The post's result isn't passed back: a failure is logged if there is a log, and the caller goes
// on with its command and notice.
void persist(MemberActionContext& ctx, int type, const User& member) {
    if (ctx.persistUrl.empty() || !ctx.post) {
        return;
    }
    const std::string body = chat::userActionBody(type, ctx.roomId, member.gid, ctx.gid, ctx.token);
    std::string error;
    if (!ctx.post(ctx.persistUrl, body, error) && ctx.log != nullptr) {
        ctx.log->write(platform::Log::kError, error);
    }
}

void notice(MemberActionContext& ctx, const User& member, const char* text) {
    if (ctx.roomData == nullptr) {
        return;
    }
    // The notice texts are UTF-8 in the source and are converted to the code page before packing.
    // If no message can be built, nothing is sent.
    if (auto msg = chat::buildRoomData('Y', platform::utf8ToCodePage(text))) {
        ctx.roomData->sendData(*msg, member.sessionId, 0);
    }
}

// Shows the refusal itself, so a caller only has to return 0 when this is false.
bool check(MemberActionContext& ctx, AdminCheck c, const User& member) {
    if (permitted(c, ctx.ownRole, member.vip)) {
        return true;
    }
    if (ctx.box) {
        ctx.box(refusalText(c, member.nickName));
    }
    return false;
}

}  // namespace

int carryOutMemberAction(int item, const User& member, MemberActionContext& ctx) {
    switch (item) {
        case kMenuViewDetails:
            if (ctx.showDetails) {
                ctx.showDetails(member.gid);
            }
            return item;
        case kMenuInsertQueue: {
            std::optional<int> pos =
                ctx.askQueuePosition ? ctx.askQueuePosition(member.sessionId) : std::nullopt;
            // No position means the dialog was cancelled or no dialog is set; both count as not
            // carried out.
            if (!pos) {
                return 0;
            }
            command(ctx, CMD_TOKEN_EX_3, member.sessionId, *pos);
            return item;
        }
        case kMenuHandMic1:
        case kMenuHandMic2:
        case kMenuHandMic3:
            // Turns the identifier back into a mic number from 1: item 103 gives 103 - 102 + 1 =
            // 2.
            command(ctx, CMD_TOKEN_ASSIGN, member.sessionId, item - kMenuHandMic1 + 1);
            return item;
        case kMenuKick:
            if (!check(ctx, AdminCheck::kKick, member)) {
                return 0;
            }
            persist(ctx, parla::protocol::kActionKick, member);
            command(ctx, CMD_KICK, member.sessionId);
            notice(ctx, member, kKickNotice);
            return item;
        case kMenuBanIp:
            if (!check(ctx, AdminCheck::kBanIp, member)) {
                return 0;
            }
            // Unlike kick and chat ban, this branch sends no session command; it consists of the
            // blacklist record and the notice.
            persist(ctx, parla::protocol::kActionBlacklist, member);
            notice(ctx, member, kBanNotice);
            return item;
        case kMenuNoChat:
            if (!check(ctx, AdminCheck::kNoChat, member)) {
                return 0;
            }
            persist(ctx, parla::protocol::kActionNoChat, member);
            command(ctx, CMD_DISABLE_CHAT, member.sessionId);
            notice(ctx, member, kNoChatNotice);
            return item;
        case kMenuMakeTempAdmin:
            // The new level is the command's second argument; the member list isn't touched here.
            command(ctx, CMD_SET_LEVEL, member.sessionId, kMenuAdminLevel);
            return item;
        case kMenuUnmakeTempAdmin:
            command(ctx, CMD_SET_LEVEL, member.sessionId, kMenuMemberLevel);
            return item;
        default:
            return 0;
    }
}

}  // namespace parla::room
