/*
 * Checks the member list and the user block it reads members from. Joins, level changes, queue
 * moves and leaves go into a real MemberList, and the results are read both from the list and from
 * the rows, titles and caption it pushed to a recording view, so the two must agree. The block
 * tests need no list: they build or fill raw bytes and read them back, after setting the code page
 * in which nicknames are stored.
 */
#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "room/window/MemberList.h"
#include "room/window/tests/Fakes.h"

namespace parla::room::test {
namespace {

// One join of the ranking test. The level is left out because the test adds each member with level
// 0.
struct M {
    int sid, vip, role, title, nickGid;
};

class MemberListTest : public ::testing::Test {
  protected:
    // The ASSERT inside leaves only this helper when a join is refused; the calling test runs on.
    void add(int sid, int gid, int level, int vip = 0, int role = 0, int title = 0, int nickGid = 0,
             int icon = 1) {
        const UserBlock b =
            block(icon, vip, title, nickGid ? nickGid : gid, role, "n" + std::to_string(sid));
        ASSERT_TRUE(list.add(gid, b.data(), b.size(), level, sid, false));
    }
    FakePictures pictures;
    FakeView view;
    // The list holds pointers to the two fakes, so it is declared after them: it is built last and
    // destroyed first.
    MemberList list{&pictures, &view};
};

TEST_F(MemberListTest, RankingOrderFollowsTheKeyThenTheDisplayId) {
    struct Case {
        const char* what;
        std::vector<M> joins;
        std::vector<int> order;
    };
    // The number after the title in each join is the display id that breaks ties. In the third
    // case the keys are equal, so ids 50, 10 and 30 put sessions 2, 3, 1 in that order. In the
    // last case role bit 0x08 is ignored, and display id 1 comes before 2.
    const Case cases[] = {
        {"VIP 30 before 27 whatever the titles", {{1, 27, 0, 20, 5}, {2, 30, 0, 1, 9}}, {2, 1}},
        {"VIP 27 counts as 0: the title decides", {{1, 27, 0, 2, 5}, {2, 0, 0, 3, 9}}, {2, 1}},
        {"equal keys: smaller display id first",
         {{1, 0, 0, 0, 50}, {2, 0, 0, 0, 10}, {3, 0, 0, 0, 30}},
         {2, 3, 1}},
        {"role bits 0x87 above the title",
         {{1, 0, 0, 20, 1}, {2, 0, 1, 0, 2}, {3, 0, 0x80, 0, 3}},
         {3, 2, 1}},
        {"role bits outside 0x87 do not count", {{1, 0, 0x08, 0, 2}, {2, 0, 0, 0, 1}}, {2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list.clear();
        // Reset after the clear, so that whatever the list tells the view while emptying is
        // forgotten too. Assigning in place keeps the list's pointer to the view valid.
        view = FakeView{};
        for (const M& m : c.joins) {
            // Gids 1000 + sid stay distinct within a case; two joins with the same gid would
            // replace each other.
            add(m.sid, 1000 + m.sid, 0, m.vip, m.role, m.title, m.nickGid);
        }
        EXPECT_EQ(list.order(), c.order);
        EXPECT_EQ(view.rows[kPageAll], c.order);
        EXPECT_EQ(view.titles[kPageAll], "所有人(" + std::to_string(c.order.size()) + ")");
    }
}

TEST_F(MemberListTest, AdministratorPageFollowsLevels) {
    add(1, 101, 900);
    add(2, 102, 300);
    // Level 900 is listed on joining, level 300 is not.
    EXPECT_EQ(view.rows[kPageAdmin], std::vector<int>{1});
    EXPECT_EQ(view.titles[kPageAdmin], "管理(1)");
    list.setLevel(1, 700);  // still an administrator
    EXPECT_EQ(list.adminCount(), 1);
    list.setLevel(1, 100);
    EXPECT_TRUE(view.rows[kPageAdmin].empty());
    EXPECT_EQ(view.titles[kPageAdmin], "管理(0)");
    list.setLevel(2, 500);
    list.setLevel(2, 500);  // a repeated promotion lists it once
    EXPECT_EQ(view.rows[kPageAdmin], std::vector<int>{2});
    EXPECT_EQ(list.adminCount(), 1);
    // Member 1 was taken off at level 100, and only a change to exactly 500 puts a member on the
    // page. Its removal must then leave the count at 1, which is member 2.
    list.setLevel(1, 700);  // not 500: stays off the page
    list.removeBySession(1);
    EXPECT_EQ(list.adminCount(), 1);
    list.removeBySession(2);
    EXPECT_EQ(list.adminCount(), 0);
    EXPECT_EQ(view.titles[kPageAdmin], "管理(0)");
    // The member keeps its level and place.
    add(3, 103, 0);
    list.setLevel(3, 42);
    User u;
    ASSERT_TRUE(list.find(3, u));
    EXPECT_EQ(u.level, 42);
}

TEST_F(MemberListTest, SameGidJoinsOnceWithTheNewestSession) {
    add(1, 555, 0);
    add(2, 556, 0);
    // The third join carries gid 555 again under session 7: the entry of session 1 goes, so two
    // members and two rows remain and the old session id finds nobody.
    add(7, 555, 0);
    EXPECT_EQ(list.size(), 2u);
    User u;
    EXPECT_FALSE(list.find(1, u));
    ASSERT_TRUE(list.findByGid(555, u));
    EXPECT_EQ(u.sessionId, 7);
    EXPECT_EQ(view.rows[kPageAll].size(), 2u);
}

TEST_F(MemberListTest, PictureFailureShowsTheBoxAndListsNobody) {
    BoxRecorder boxes;
    pictures.failIcon = 9;
    const UserBlock b = block(9, 0, 0, 1, 0, "x");
    // The join is given up as a whole: add returns false after one box, and no half-made member
    // stays in the list.
    EXPECT_FALSE(list.add(1, b.data(), b.size(), 0, 1, false));
    EXPECT_EQ(boxes.boxes, std::vector<std::string>{kBrokenFilesText});
    EXPECT_EQ(list.size(), 0u);
}

TEST_F(MemberListTest, VideoMarkStaysWhenTheCameraGoesOff) {
    add(1, 101, 0);
    User u;
    ASSERT_TRUE(list.find(1, u));
    // The raw pointer stays good because u holds a share of the picture. It is the same object the
    // list marks, so the count can be read from here.
    auto* picture = static_cast<FakePicture*>(u.picture.get());
    list.setVideoMark(1, 1);
    list.setVideoMark(1, 0);
    list.setVideoMark(99, 1);  // unknown: ignored
    EXPECT_EQ(picture->videoMarks, 1);
    EXPECT_EQ(view.refreshes, 2);
}

TEST_F(MemberListTest, MicQueueAppendsMovesAndRemovals) {
    for (int sid : {11, 12, 13}) {
        add(sid, 100 + sid, 0);
    }
    for (int sid : {11, 12, 13, 99}) {
        list.micQueueAppend(sid);  // 99 unknown
    }
    // Positions count from 1: moving 13 to place 1 turns {11, 12, 13} into {13, 11, 12}.
    list.micQueueMove(13, 1);
    EXPECT_EQ(list.micQueue(), (std::vector<int>{13, 11, 12}));
    EXPECT_EQ(view.rows[kPageMicQueue], (std::vector<int>{13, 11, 12}));
    EXPECT_EQ(view.caption, "麦序: 3");
    EXPECT_EQ(view.titles[kPageMicQueue], "麦序(3)");
    list.micQueueRemove(11);  // took a mic
    EXPECT_EQ(view.caption, "麦序: 2");
    EXPECT_EQ(view.titles[kPageMicQueue], "麦序(2)");
    // Unlike micQueueRemove, a leave updates the row and the tab title but not the caption, so the
    // title says 1 while the caption still says 2.
    list.removeBySession(12);  // left the room: the caption keeps its number
    EXPECT_EQ(view.rows[kPageMicQueue], std::vector<int>{13});
    EXPECT_EQ(view.titles[kPageMicQueue], "麦序(1)");
    EXPECT_EQ(view.caption, "麦序: 2");
    list.micQueueMove(13, 9);  // past the end: last place
    EXPECT_EQ(list.micQueue(), std::vector<int>{13});
}

TEST(UserBlockTest, FieldsAndNicknameRoundTrip) {
    ASSERT_TRUE(platform::setCodePage("GBK"));
    // Icon 0x1203 does not fit its single byte: only the low byte 0x03 is stored. The role is at
    // offset 8 and the nickname, in the code page, starts at offset 32.
    const UserBlock b = buildUserBlock(0x1203, 30, 5, 7, 123456, 0x84, "小明");
    EXPECT_EQ(b[0], 0x03);
    EXPECT_EQ(b[1], 30);
    EXPECT_EQ(b[8], 0x84);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[32])), platform::utf8ToCodePage("小明"));
    User u;
    readUserBlock(b.data(), b.size(), u);
    EXPECT_EQ(u.nickName, "小明");
    EXPECT_EQ(u.nickGid, 123456);
    EXPECT_EQ(u.role, 0x84);
    EXPECT_EQ(u.title, 7);
    EXPECT_EQ(u.badge, 5);
}

TEST(UserBlockTest, LongNicknamesAreCutToWholeCharacters) {
    ASSERT_TRUE(platform::setCodePage("GBK"));
    std::string nick;
    for (int i = 0; i < 60; ++i) {
        nick += "中";  // 120 bytes in GBK
    }
    // The field takes 95 bytes and a NUL. One byte for "a" and 47 characters of two bytes give 1 +
    // 94 = 95; the 48th character is dropped whole.
    const UserBlock b = buildUserBlock(0, 0, 0, 0, 1, 0, "a" + nick);
    const std::string stored(reinterpret_cast<const char*>(&b[32]));
    EXPECT_EQ(stored.size(), 95u);  // "a" and 47 whole characters
    User u;
    readUserBlock(b.data(), b.size(), u);
    // Each of these characters is three bytes in UTF-8, so 47 of them are the first 141 bytes of
    // nick.
    EXPECT_EQ(u.nickName, "a" + nick.substr(0, 47 * 3));
    // A short block from a peer: the rest counts as zero.
    const std::uint8_t tiny[3] = {4, 28, 1};
    // u still holds the long nickname from above, so the empty one below shows that reading a
    // short block overwrites the old fields.
    readUserBlock(tiny, sizeof tiny, u);
    EXPECT_EQ(u.icon, 4);
    EXPECT_EQ(u.vip, 28);
    EXPECT_EQ(u.nickName, "");
    // A nickname that fills all 96 bytes without a NUL stops at 95.
    UserBlock full{};
    std::fill(full.begin() + 32, full.end(), 'z');
    readUserBlock(full.data(), full.size(), u);
    EXPECT_EQ(u.nickName.size(), 95u);
}

}  // namespace
}  // namespace parla::room::test
