// The member menu: the items each situation offers, the permission checks and what each item
// sends, in its order.
#include <gtest/gtest.h>

#include "Fakes.h"
#include "platform/CodePage.h"
#include "room/chat/RoomDataChannel.h"
#include "room/window/MemberMenu.h"
#include "viewlib/ClarvoLib.h"

namespace parla::room::test {
namespace {

// The order of the ids is the order on screen. The entries with id 0 stand between the groups and
// are kept, so the expected lists also check the grouping.
std::vector<int> ids(const std::vector<MenuEntry>& menu) {
    std::vector<int> out;
    for (const MenuEntry& e : menu) {
        out.push_back(e.id);
    }
    return out;
}

std::vector<int> greyed(const std::vector<MenuEntry>& menu) {
    std::vector<int> out;
    for (const MenuEntry& e : menu) {
        if (e.greyed) {
            out.push_back(e.id);
        }
    }
    return out;
}

// The details item is always there. The other groups need adminItems and an own level of 500 or
// more, with a member of lower level or the user's own entry. The own entry gets the mic items but
// not 111 to 113, and a live room drops the mic items.
TEST(MemberMenu, ItemsFollowLevelsMicsAndTheRoom) {
    // The menu knows the user's own entry by comparing session ids, so these two must differ.
    constexpr int kOwn = 5, kOther = 9;
    // mics holds one mode for each mic, and mode 0 greys its item while 1 and 2 leave it usable:
    // mic n has item 101 + n, so {1, 0, 2} greys 103. A level item needs exactly own level 900 in
    // these rows and depends on the member's level: 100 offers 121, 500 offers 122, and 0 or 300
    // offers neither.
    struct Case {
        const char* what;
        int ownLevel;
        int memberLevel;
        bool self;
        std::array<int, 3> mics;
        bool holdsMic;
        bool live;
        bool adminItems;
        std::vector<int> items;
        std::vector<int> greyed;
    } cases[] = {
        {"a member sees only the details", 100, 0, false, {1, 1, 1}, false, false, true, {3}, {}},
        {"500 on 500 sees only the details",
         500,
         500,
         false,
         {1, 1, 1},
         false,
         false,
         true,
         {3},
         {}},
        {"500 on 100",
         500,
         100,
         false,
         {1, 1, 1},
         false,
         false,
         true,
         {3, 0, 101, 102, 103, 104, 0, 111, 112, 113},
         {}},
        {"self: mic items only",
         500,
         500,
         true,
         {1, 1, 1},
         false,
         false,
         true,
         {3, 0, 101, 102, 103, 104},
         {}},
        {"900 on self: no level items",
         900,
         900,
         true,
         {1, 1, 1},
         false,
         false,
         true,
         {3, 0, 101, 102, 103, 104},
         {}},
        {"live room: no mic items",
         500,
         0,
         false,
         {1, 1, 1},
         false,
         true,
         true,
         {3, 0, 111, 112, 113},
         {}},
        {"mic 2 off: greyed",
         500,
         0,
         false,
         {1, 0, 2},
         false,
         false,
         true,
         {3, 0, 101, 102, 103, 104, 0, 111, 112, 113},
         {103}},
        {"member holds a mic: only a greyed insert",
         500,
         0,
         false,
         {1, 1, 1},
         true,
         false,
         true,
         {3, 0, 101, 0, 111, 112, 113},
         {101}},
        {"900 on 100: make temporary administrator",
         900,
         100,
         false,
         {1, 1, 1},
         false,
         false,
         true,
         {3, 0, 101, 102, 103, 104, 0, 111, 112, 113, 0, 121},
         {}},
        {"900 on 500: unmake",
         900,
         500,
         false,
         {1, 1, 1},
         false,
         false,
         true,
         {3, 0, 101, 102, 103, 104, 0, 111, 112, 113, 0, 122},
         {}},
        {"900 on 0: no level item",
         900,
         0,
         false,
         {1, 1, 1},
         false,
         false,
         true,
         {3, 0, 101, 102, 103, 104, 0, 111, 112, 113},
         {}},
        {"900 on 300: no level item",
         900,
         300,
         false,
         {1, 1, 1},
         false,
         false,
         true,
         {3, 0, 101, 102, 103, 104, 0, 111, 112, 113},
         {}},
        {"899 on 100: no level item",
         899,
         100,
         false,
         {1, 1, 1},
         false,
         false,
         true,
         {3, 0, 101, 102, 103, 104, 0, 111, 112, 113},
         {}},
        {"video window: never administrator items",
         900,
         0,
         false,
         {1, 1, 1},
         true,
         false,
         false,
         {3},
         {}},
    };
    for (const Case& c : cases) {
        MemberMenuState s;
        s.ownSessionId = kOwn;
        s.ownLevel = c.ownLevel;
        s.member.sessionId = c.self ? kOwn : kOther;
        s.member.level = c.memberLevel;
        s.micModes = c.mics;
        s.memberHoldsMic = c.holdsMic;
        s.liveRoom = c.live;
        s.adminItems = c.adminItems;
        const auto menu = buildMemberMenu(s);
        // A mismatch does not end the loop, so the case's text is printed to tell which row
        // failed.
        EXPECT_EQ(ids(menu), c.items) << c.what;
        EXPECT_EQ(greyed(menu), c.greyed) << c.what;
        EXPECT_EQ(menu[0].text, "查看用户资料");
    }
}

TEST(MemberMenu, PermissionChecksByRoleClass) {
    // role is that of the user who acts, vip that of the member acted on. Classes 0 and 1 may kick
    // and silence up to VIP 4 but never ban; classes 2 and 4 may do all three up to VIP 4 and
    // nothing at VIP 5; class 3 still may at VIP 5. Bit 0x80 does not change the class: 0x82
    // answers like 2 and 0x83 like 3.
    struct Case {
        int role, vip;
        bool kick, ban, noChat;
    } cases[] = {
        {2, 5, false, false, false}, {3, 5, true, true, true},       {1, 4, true, false, true},
        {1, 0, true, false, true},   {0, 0, true, false, true},      {0, 5, false, false, false},
        {4, 5, false, false, false}, {4, 4, true, true, true},       {2, 4, true, true, true},
        {5, 9, true, true, true},    {0x82, 5, false, false, false}, {0x83, 5, true, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(permitted(AdminCheck::kKick, c.role, c.vip), c.kick) << c.role << "/" << c.vip;
        EXPECT_EQ(permitted(AdminCheck::kBanIp, c.role, c.vip), c.ban) << c.role << "/" << c.vip;
        EXPECT_EQ(permitted(AdminCheck::kNoChat, c.role, c.vip), c.noChat)
            << c.role << "/" << c.vip;
    }
    // The text depends on the check and the name only; the caller decides whether to show it.
    EXPECT_EQ(refusalText(AdminCheck::kBanIp, "Alice"), "嘿嘿，你没有将 [Alice] 封IP的权限！");
    EXPECT_EQ(refusalText(AdminCheck::kKick, "A"), "嘿嘿，你没有将 [A] 踢出房间的权限！");
    EXPECT_EQ(refusalText(AdminCheck::kNoChat, "A"), "嘿嘿，你没有将 [A] 禁言的权限！");
}

TEST(MemberMenu, QueuePositionIsOneToNine) {
    // The value counts, not the number of digits: "09" is 9 and passes, while "10" is out of
    // range.
    for (const char* ok : {"1", "5", "9", "09"}) {
        EXPECT_TRUE(parseQueuePosition(ok)) << ok;
    }
    // "1x" is refused although it starts with a valid digit, so the whole text has to be a number.
    for (const char* bad : {"", "0", "10", "-1", "x", "1x", "999"}) {
        EXPECT_FALSE(parseQueuePosition(bad)) << bad;
    }
}

// What each item sends: the record, the command, the notice, in this order.
TEST(MemberMenu, ItemsPostCommandAndNotifyInOrder) {
    // Each outgoing action becomes one string in a single list. Separate lists for posts, commands
    // and notices could not show the order between them.
    struct Step {
        std::string what;  // "post:<TYPE>", "cmd:<code>,<a1>,<a2>", "notice:<text>", "box:..",
                           // "details:<gid>"
        bool operator==(const Step&) const = default;
    };
    std::vector<Step> steps;
    // A class inside a function cannot use the function's local variables, so the shared list is
    // handed over as a pointer, which must be set before the first command.
    struct OrderedSession : FakeSession {
        std::vector<Step>* steps = nullptr;
        // Replaces the base's recording: the commands go to the shared steps and the inherited
        // commands list stays empty.
        int command(int code, int a1, std::intptr_t a2) override {
            steps->push_back({"cmd:" + std::to_string(code) + "," + std::to_string(a1) + "," +
                              std::to_string(a2)});
            return 1;
        }
    } session;
    session.steps = &steps;
    struct OrderedChannel : chat::RoomDataChannel {
        std::vector<Step>* steps = nullptr;
        void sendData(std::string_view text, int target, int flag) override {
            // The notice arrives in the code page and is turned back to UTF-8 so that it compares
            // equal to the literals in the table.
            steps->push_back({"notice:" + platform::codePageToUtf8(text) + "," +
                              std::to_string(target) + "," + std::to_string(flag)});
        }
        std::optional<chat::FetchedRoomData> fetchData() override { return std::nullopt; }
    } channel;
    channel.steps = &steps;
    // The lambdas below capture this flag and the position by reference, so changing them between
    // calls changes how the next action goes.
    bool postFails = false;
    std::optional<int> position = 4;
    MemberActionContext ctx;
    ctx.session = &session;
    ctx.roomData = &channel;
    ctx.gid = 10001;
    ctx.token = "tok";
    ctx.roomId = 1001;
    ctx.persistUrl = "http://127.0.0.1:1/service/persist";
    ctx.ownRole = 3;
    // Nothing reaches the network: the url is only compared. The error text is filled in on
    // success too, so the return value alone tells a failed post.
    ctx.post = [&](const std::string& url, const std::string& body, std::string& error) {
        EXPECT_EQ(url, ctx.persistUrl);
        steps.push_back({"post:" + body});
        error = "WinHttpSendRequest Failed.Error 111";
        return !postFails;
    };
    ctx.box = [&](const std::string& text) { steps.push_back({"box:" + text}); };
    // Records the question before answering, so a cancelled insert still leaves its trace in the
    // steps.
    ctx.askQueuePosition = [&](std::int32_t sid) {
        steps.push_back({"ask:" + std::to_string(sid)});
        return position;
    };
    ctx.showDetails = [&](std::int32_t gid) {
        steps.push_back({"details:" + std::to_string(gid)});
    };

    User m;
    m.gid = 10004;
    m.sessionId = 42;
    m.vip = 5;
    m.nickName = "Dave";
    // The expected body is compared as text, so the order of the keys counts as well. GID and
    // TOKEN are the acting user's, TOGID is the member's gid and the ID in OBJ is the room. The
    // types are 3 for a kick, 4 for a ban and 5 for a chat ban.
    auto post = [](int type) {
        return Step{"post:p={\"TYPE\":" + std::to_string(type) +
                    ",\"GID\":10001,\"TOKEN\":\"tok\",\"TOGID\":10004,\"OBJ\":{\"ID\":1001}}"};
    };
    // a1 is the member's session id, 42, not its gid; a2 carries the queue place, the mic number
    // or the new level.
    auto cmd = [](int code, int a1, int a2) {
        return Step{"cmd:" + std::to_string(code) + "," + std::to_string(a1) + "," +
                    std::to_string(a2)};
    };
    // result is the item's own number when the action was carried out. Own role 3 passes every
    // check against the member's VIP 5. A ban sends no command, only the record and the notice.
    // Hand mic 2 is item 103 but sends mic 2, and the level items send 500 and 100, the levels at
    // which the menu then offers the opposite item.
    struct Case {
        int item;
        int result;
        std::vector<Step> steps;
    } cases[] = {
        {kMenuViewDetails, 3, {{"details:10004"}}},
        {kMenuInsertQueue, 101, {{"ask:42"}, cmd(CMD_TOKEN_EX_3, 42, 4)}},
        {kMenuHandMic2, 103, {cmd(CMD_TOKEN_ASSIGN, 42, 2)}},
        {kMenuKick, 111, {post(3), cmd(CMD_KICK, 42, 0), {"notice:Y踢出房间了！,42,0"}}},
        {kMenuBanIp, 112, {post(4), {"notice:Y加入了房间黑名单了！,42,0"}}},
        {kMenuNoChat,
         113,
         {post(5), cmd(CMD_DISABLE_CHAT, 42, 0), {"notice:Y禁止发言5分钟！,42,0"}}},
        {kMenuMakeTempAdmin, 121, {cmd(CMD_SET_LEVEL, 42, 500)}},
        {kMenuUnmakeTempAdmin, 122, {cmd(CMD_SET_LEVEL, 42, 100)}},
    };
    for (const Case& c : cases) {
        // The list is shared by all cases, so it starts empty for each.
        steps.clear();
        EXPECT_EQ(carryOutMemberAction(c.item, m, ctx), c.result) << c.item;
        EXPECT_EQ(steps, c.steps) << c.item;
    }

    // A failed post is logged and the rest still goes.
    postFails = true;
    steps.clear();
    EXPECT_EQ(carryOutMemberAction(kMenuKick, m, ctx), kMenuKick);
    // The three are the post, the kick command and the notice; a box about the failure would make
    // it four.
    EXPECT_EQ(steps.size(), 3u);
    postFails = false;

    // Refused by role class 2 on VIP 5: the box and nothing else.
    ctx.ownRole = 2;
    // The check comes before the first action, so a refusal leaves no record and sends no command.
    // The result 0 tells it from a carried out item.
    for (int item : {kMenuKick, kMenuBanIp, kMenuNoChat}) {
        steps.clear();
        EXPECT_EQ(carryOutMemberAction(item, m, ctx), 0);
        // Ends the test here if the list has another length, since the next line reads its first
        // element.
        ASSERT_EQ(steps.size(), 1u) << item;
        // rfind with position 0 matches only at the start, so this compares the common beginning
        // and leaves out the words that differ between the three items.
        EXPECT_EQ(steps[0].what.rfind("box:嘿嘿，你没有将 [Dave] ", 0), 0u) << steps[0].what;
    }
    // A cancelled or invalid insert sends nothing.
    position.reset();
    steps.clear();
    // The question is asked, but with no position there is no queue command and the result is 0,
    // as for a refusal.
    EXPECT_EQ(carryOutMemberAction(kMenuInsertQueue, m, ctx), 0);
    EXPECT_EQ(steps, (std::vector<Step>{{"ask:42"}}));
}

}  // namespace
}  // namespace parla::room::test
