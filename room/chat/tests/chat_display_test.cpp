/*
 * Checks ChatDisplay without any web page: room messages go in, and the tests look at which queues
 * they land in, with what HTML, and which script calls reach the recording views. Routing depends
 * on the message's first letter, its sender, target and whisper flag, and on the own session id,
 * which is set before messages are shown. Flushing then turns queued entries into script calls,
 * view by view, skipping busy views and dropping entries whose call fails.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "room/chat/ChatDisplay.h"
#include "room/chat/tests/ChatFakes.h"

namespace parla::room::chat::test {

namespace {

using chat::ChatQueue;
using chat::ChatView;
using chat::test::ScriptCall;

// Session ids, as carried by room messages. The links show the members' other numbers instead, so
// session 8 appears as "#human::10002".
constexpr int kMe = 7;
constexpr int kBob = 8;
constexpr int kCarol = 9;
// Never added to the directory, so looking it up finds nobody.
constexpr int kStranger = 99;

const std::string kMeLink = "<a href='#human::10001'>我</a>";
const std::string kBobLink = "<a href='#human::10002'>bob</a>";
// The nickname "c<a&rol>" contains markup characters, so the expected link has them escaped.
const std::string kCarolLink = "<a href='#human::10003'>c&lt;a&amp;rol&gt;</a>";
// Stands for everybody as a target, with 0 in place of a member's number.
const std::string kAllLink = "<a href='#human::0'>大家</a>";

class ChatDisplayTest : public testing::Test {
  protected:
    // The display is built from views and directory, so both must stay declared before it. The
    // directory is filled afterwards, which works because no message is shown until then.
    ChatDisplayTest() : display(views, directory) {
        directory.members[kMe] = {"我", 10001};
        directory.members[kBob] = {"bob", 10002};
        directory.members[kCarol] = {"c<a&rol>", 10003};
        display.setOwnSessionId(kMe);
    }

    // The queues as a map, empty ones left out.
    std::map<ChatQueue, std::vector<std::string>> queues() const {
        std::map<ChatQueue, std::vector<std::string>> out;
        // Walks the queues by index, which relies on the enumerators running from 0 to
        // kChatQueueCount - 1 without gaps.
        for (std::size_t i = 0; i < chat::kChatQueueCount; ++i) {
            const auto q = static_cast<ChatQueue>(i);
            if (!display.queue(q).empty()) {
                out[q] = {display.queue(q).begin(), display.queue(q).end()};
            }
        }
        return out;
    }

    chat::test::RecordingViews views;
    chat::test::Directory directory;
    chat::ChatDisplay display;
};

TEST_F(ChatDisplayTest, RoutesEveryKind) {
    // Sent in the code page, while the expected queue entries are UTF-8, so the gift cases also
    // cover the conversion.
    const std::string gift = platform::utf8ToCodePage("送了一朵玫瑰");
    struct Case {
        const char* what;
        int from, to, flag;
        std::string text;  // as fetched, in the code page
        std::map<ChatQueue, std::vector<std::string>> queues;
        std::vector<ScriptCall> calls;  // made at once
    };
    const std::string toAll = "<font color=blue>" + kBobLink + "</font> 对 <font color=blue>" +
                              kAllLink + "</font> 说 : hi";
    // The red mark in front is the only difference between a whisper and open chat in the
    // generated HTML.
    const std::string whisperToMe = "<font color=red>[悄悄话]</font><font color=blue>" + kBobLink +
                                    "</font> 对 <font color=blue>" + kMeLink + "</font> 说 : psst";
    const std::string myChat = "<font color=blue>" + kMeLink + "</font> 对 <font color=blue>" +
                               kBobLink + "</font> 说 : 你好";
    const std::string myWhisper = "<font color=red>[悄悄话]</font><font color=blue>" + kMeLink +
                                  "</font> 对 <font color=blue>" + kCarolLink + "</font> 说 : x";
    const std::string others = "<font color=blue>" + kBobLink + "</font> 对 <font color=blue>" +
                               kCarolLink + "</font> 说 : yo";
    const std::string othersWhisper = "<font color=red>[悄悄话]</font><font color=blue>" +
                                      kBobLink + "</font> 对 <font color=blue>" + kCarolLink +
                                      "</font> 说 : sh";
    // Notices name both members in blue but without links, and the target comes before the sender,
    // unlike in chat lines.
    const std::string notice =
        "<font color=red><font color=blue>我</font>被管理员<font "
        "color=blue>bob</font>禁止发言5分钟！</font>";
    const std::string noticeOther =
        "<font color=red><font color=blue>c&lt;a&amp;rol&gt;</font>"
        "被管理员<font color=blue>bob</font>禁止发言5分钟！</font>";
    const std::string flower = "{\"FROMWHO\":{\"NICKNAME\":\"bob\"}}";
    // Expected at once, before any flush, and only for gifts sent to or by the user; a gift
    // between others makes no such call.
    const ScriptCall notify{ChatView::kSmallBanner, "vcNotifyUpdate", std::nullopt};
    // Flag 1 keeps chat off the public queue, while open chat reaches the private one only if the
    // user sends or receives it. For example, 8 to 9 with flag 1 goes to kPrivateInfo alone. Horns
    // and the banner need no known sender, so they work from kStranger, whereas chat, gifts and
    // notices from it are dropped without a trace.
    const Case cases[] = {
        {"chat to everybody", kBob, 0, 0, "Ahi", {{ChatQueue::kPublicInfo, {toAll}}}, {}},
        {"target below 1 is everybody",
         kBob,
         -1,
         0,
         "Ahi",
         {{ChatQueue::kPublicInfo, {toAll}}},
         {}},
        {"whisper to me: private only",
         kBob,
         kMe,
         1,
         "Apsst",
         {{ChatQueue::kPrivateInfo, {whisperToMe}}},
         {}},
        {"my chat to a member: public first, then private",
         kMe,
         kBob,
         0,
         "A" + platform::utf8ToCodePage("你好"),
         {{ChatQueue::kPublicInfo, {myChat}}, {ChatQueue::kPrivateInfo, {myChat}}},
         {}},
        {"my whisper: private only",
         kMe,
         kCarol,
         1,
         "Ax",
         {{ChatQueue::kPrivateInfo, {myWhisper}}},
         {}},
        {"chat between others: public only",
         kBob,
         kCarol,
         0,
         "Ayo",
         {{ChatQueue::kPublicInfo, {others}}},
         {}},
        {"whisper between others: private only",
         kBob,
         kCarol,
         1,
         "Ash",
         {{ChatQueue::kPrivateInfo, {othersWhisper}}},
         {}},
        {"small gift to me",
         kBob,
         kMe,
         0,
         "B" + gift,
         {{ChatQueue::kPrivateGift, {"送了一朵玫瑰"}}, {ChatQueue::kPublicGift, {"送了一朵玫瑰"}}},
         {notify}},
        {"big gift from me",
         kMe,
         kBob,
         0,
         "C" + gift,
         {{ChatQueue::kPrivateGift, {"送了一朵玫瑰"}}, {ChatQueue::kPublicGift, {"送了一朵玫瑰"}}},
         {notify}},
        {"gift between others",
         kBob,
         kCarol,
         0,
         "C" + gift,
         {{ChatQueue::kPublicGift, {"送了一朵玫瑰"}}},
         {}},
        {"flower", kBob, kCarol, 1, "F" + flower, {{ChatQueue::kPublicFlower, {flower}}}, {}},
        {"notice about me",
         kBob,
         kMe,
         0,
         "Y" + platform::utf8ToCodePage("禁止发言5分钟！"),
         {{ChatQueue::kPublicInfo, {notice}}, {ChatQueue::kPrivateInfo, {notice}}},
         {}},
        {"notice about another",
         kBob,
         kCarol,
         0,
         "Y" + platform::utf8ToCodePage("禁止发言5分钟！"),
         {{ChatQueue::kPublicInfo, {noticeOther}}},
         {}},
        {"notice with unknown sender", kStranger, kMe, 0, "Yx", {}, {}},
        {"horn", kBob, -1, 0, "D", {}, {{ChatView::kHorn, "vcGetHornMsg", std::nullopt}}},
        {"horn Z", kStranger, -1, 0, "Z", {}, {{ChatView::kHorn, "vcGetHornMsg", std::nullopt}}},
        {"banner",
         kStranger,
         -1,
         0,
         "E",
         {},
         {{ChatView::kBanner, "vcGetBannerMsg", std::nullopt}}},
        {"unknown sender dropped", kStranger, 0, 0, "Ahi", {}, {}},
        {"unknown target dropped", kBob, kStranger, 0, "Ahi", {}, {}},
        {"unknown gift sender dropped", kStranger, kMe, 0, "Bx", {}, {}},
        {"unknown letter ignored", kBob, 0, 0, "Qhi", {}, {}},
        {"empty text ignored", kBob, 0, 0, "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh views and display for each case, so that queued entries and recorded calls cannot
        // carry over into the next.
        chat::test::RecordingViews caseViews;
        chat::ChatDisplay d(caseViews, directory);
        d.setOwnSessionId(kMe);
        d.showRoomData({c.text, c.from, c.to, c.flag});
        std::map<ChatQueue, std::vector<std::string>> got;
        for (std::size_t i = 0; i < chat::kChatQueueCount; ++i) {
            const auto q = static_cast<ChatQueue>(i);
            if (!d.queue(q).empty()) {
                got[q] = {d.queue(q).begin(), d.queue(q).end()};
            }
        }
        // Empty queues are left out of the map, so equality also proves that nothing landed in a
        // queue the case does not list.
        EXPECT_EQ(got, c.queues);
        EXPECT_EQ(caseViews.calls, c.calls);
    }
}

TEST_F(ChatDisplayTest, ReceiveFetchesOneMessageAtATime) {
    chat::test::RecordingChannel channel;
    channel.incoming.push_back({"Aone", kBob, 0, 0});
    channel.incoming.push_back({"Atwo", kBob, 0, 0});
    // True means that a message was fetched, and each call takes just one: the queue holds 1 entry
    // after the first call and 2 after the second. The third finds the channel empty and returns
    // false.
    EXPECT_TRUE(display.ReceiveRoomData(channel));
    EXPECT_EQ(display.queue(ChatQueue::kPublicInfo).size(), 1u);
    EXPECT_TRUE(display.ReceiveRoomData(channel));
    EXPECT_FALSE(display.ReceiveRoomData(channel));
    EXPECT_EQ(display.queue(ChatQueue::kPublicInfo).size(), 2u);
}

TEST_F(ChatDisplayTest, FlushWaitsForBusyViewsAndKeepsOrder) {
    views.busy = {ChatView::kPublicChat};
    // Queued in the opposite order to the one expected on output, so the test shows that the flush
    // order is fixed by queue and not by arrival.
    display.enqueue(ChatQueue::kArrivals, "arrival");
    display.enqueue(ChatQueue::kPublicFlower, "flower");
    display.enqueue(ChatQueue::kPublicGift, "gift");
    display.enqueue(ChatQueue::kPublicInfo, "info1");
    display.enqueue(ChatQueue::kPublicInfo, "info2");
    display.enqueue(ChatQueue::kPrivateGift, "pgift");
    display.enqueue(ChatQueue::kPrivateInfo, "pinfo");

    display.FlushChatQueues();  // the public page is still loading
    // The private page is ready and gets its entries although the public one is busy, with chat
    // text ahead of the gift that was queued before it.
    const std::vector<ScriptCall> privateCalls = {
        {ChatView::kPrivateChat, "OutputPrivateInfo", "pinfo"},
        {ChatView::kPrivateChat, "PrivateGiftShow", "pgift"}};
    EXPECT_EQ(views.calls, privateCalls);
    EXPECT_EQ(display.queue(ChatQueue::kPublicInfo).size(), 2u);

    views.calls.clear();
    views.busy.clear();
    display.FlushChatQueues();
    // Chat first, then gifts, flowers and arrivals; within one queue the entries keep their order,
    // info1 before info2.
    const std::vector<ScriptCall> publicCalls = {
        {ChatView::kPublicChat, "OutputPublicInfo", "info1"},
        {ChatView::kPublicChat, "OutputPublicInfo", "info2"},
        {ChatView::kPublicChat, "PublicGiftShow", "gift"},
        {ChatView::kPublicChat, "PublicFreeFlower", "flower"},
        {ChatView::kPublicChat, "someone_in_out_info", "arrival"}};
    EXPECT_EQ(views.calls, publicCalls);
    EXPECT_TRUE(queues().empty());
}

TEST_F(ChatDisplayTest, FailedCallsLoseTheirEntries) {
    // The view is ready but reports failure for every call, which must not be treated like a busy
    // view: entries are removed instead of waiting.
    views.failing = {ChatView::kPublicChat};
    display.enqueue(ChatQueue::kPublicInfo, "a");
    display.enqueue(ChatQueue::kPublicInfo, "b");
    display.FlushChatQueues();
    EXPECT_EQ(views.calls.size(), 2u);  // every entry was tried once
    EXPECT_TRUE(display.queue(ChatQueue::kPublicInfo).empty());
    // Cleared so that the second flush would show a retry of the lost entries as a new call.
    views.calls.clear();
    display.FlushChatQueues();
    EXPECT_TRUE(views.calls.empty());
}

TEST_F(ChatDisplayTest, NothingConcernsTheUserBeforeLogin) {
    // Before login the own id is 0, and a message to everybody has target 0 as well. The two must
    // not be taken as a match, or the line would also land in the private queue.
    display.setOwnSessionId(0);
    display.showRoomData({"Ahi", kBob, 0, 0});
    EXPECT_TRUE(display.queue(ChatQueue::kPrivateInfo).empty());
    EXPECT_EQ(display.queue(ChatQueue::kPublicInfo).size(), 1u);
}

}  // namespace

}  // namespace parla::room::chat::test
