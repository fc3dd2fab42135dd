/*
 * Drives a RoomWindowCore with session events, window messages, audio levels and camera frames,
 * and checks the queued chat lines, view rows, message boxes, hook calls and session requests that
 * result. The fixture gives each test a new core on fakes. Events go straight into dispatch(), or,
 * as from the session library, through eventCallback() and a message queue into handleMessage(),
 * which frees them. Tests that expect names in notices first log in and join the members, because
 * the core takes names from its member list. The leave notice, layout and mic rules are tested as
 * plain functions without a core.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/CodePage.h"
#include "room/app/PostForm.h"
#include "room/window/MicRules.h"
#include "room/window/RoomLayout.h"
#include "room/window/RoomWindowCore.h"
#include "room/window/tests/Fakes.h"

namespace parla::room::test {
namespace {

// The first value is the event kind and lands at index 0; places not given stay zero. The list
// must not be longer than the values array.
SessionEvent ev(std::initializer_list<std::int32_t> values) {
    SessionEvent e{};
    int i = 0;
    for (std::int32_t v : values) {
        e.values[i++] = v;
    }
    return e;
}

class CoreTest : public ::testing::Test {
  protected:
    CoreTest() {
        platform::setCodePage("GBK");
        core.hooks.quit = [this] { ++quits; };
        core.hooks.refreshMicPanel = [this] { ++micRefreshes; };
        core.hooks.hidePreview = [this] { ++previewHides; };
        core.members().setView(&view);
    }
    // The sid, level and GID travel in the event and the rest in the data block. The second GID is
    // always gid + 50000, so GID 107 appears as NICEGID 50107 in the expected lines.
    void join(int sid, int gid, const std::string& nick, int level = 0, int vip = 0, int title = 0,
              int role = 0) {
        const UserBlock b = block(1, vip, title, gid + 50000, role, nick);
        core.dispatch(ev({EVT_MEMBER_JOIN, sid, level, gid}), b.data(), b.size());
    }
    // Runs the event at once on the test's thread, with no data block and no message queue in
    // between.
    void send(std::initializer_list<std::int32_t> values) { core.dispatch(ev(values), nullptr, 0); }
    // Returns a copy and takes nothing out of the queue. A second call sees the same lines again,
    // so later checks in a test count from its first notice.
    std::vector<std::string> drain(chat::ChatQueue q) {
        return {core.chat().queue(q).begin(), core.chat().queue(q).end()};
    }

    // Everything the core is constructed with stands above it, so these objects are built before
    // the core and destroyed after it.
    SessionValues values;
    FakeSession session;
    FakePictures pictures;
    FakeView view;
    platform::ManualClock clock;
    RoomWindowCore core{values, session, &pictures, clock};
    int quits = 0, micRefreshes = 0, previewHides = 0;
};

TEST_F(CoreTest, ArrivalsAreAnnouncedOnlyAfterTheOwnEntry) {
    // Makes 7 the own sid. Until sid 7 itself joins, a join only adds to the member list and
    // queues no arrival line.
    send({EVT_LOGGED_IN, 7, 3});
    EXPECT_EQ(values.ownSessionId, 7);
    EXPECT_EQ(values.ownMicState, kMicIdle);
    EXPECT_EQ(drain(chat::ChatQueue::kPrivateInfo), std::vector<std::string>{kLoginSuccessText});
    join(5, 105, "early");
    EXPECT_TRUE(core.chat().queue(chat::ChatQueue::kArrivals).empty());
    join(7, 107, "me", 0, 0, 0, 0x84);
    EXPECT_EQ(values.ownRole, 0x84);
    // The quote in the nick must come out escaped in both the arrival and the leave line, or the
    // page would get broken JSON.
    join(9, 109, "b\"q", 0, 30, 4);
    send({EVT_MEMBER_LEAVE, 9});
    send({EVT_MEMBER_LEAVE, 42});  // unknown: nothing
    const auto arrivals = drain(chat::ChatQueue::kArrivals);
    ASSERT_EQ(arrivals.size(), 3u);
    EXPECT_EQ(
        arrivals[0],
        "{\"TYPE\":1,\"GID\":107,\"NICEGID\":50107,\"NICKNAME\":\"me\",\"VIP\":0,\"TITLE\":0}");
    EXPECT_EQ(arrivals[1],
              "{\"TYPE\":1,\"GID\":109,\"NICEGID\":50109,\"NICKNAME\":\"b\\\"q\",\"VIP\":30,"
              "\"TITLE\":4}");
    // The leave event carries only sid 9, so the GID, nick, VIP and title here come from the
    // stored member and have to be read before it is removed.
    EXPECT_EQ(arrivals[2],
              "{\"TYPE\":0,\"GID\":109,\"NICEGID\":50109,\"NICKNAME\":\"b\\\"q\",\"VIP\":30,"
              "\"TITLE\":4}");
    // Sids 5 and 7 are left: the early member was stored although no line announced it.
    EXPECT_EQ(core.members().size(), 2u);
}

TEST_F(CoreTest, MicHandoverNoticesGoToTheRightQueue) {
    send({EVT_LOGGED_IN, 7, 0});
    join(7, 107, "me");
    join(8, 108, "bob");
    join(1, 101, "admin", 900);
    // Operation 2 puts a member into the mic queue. Bob goes in ahead of the own sid, and both
    // later leave it by getting a mic, not by a queue operation.
    send({EVT_TOKEN_OP, 2, 8});
    send({EVT_TOKEN_OP, 2, 7});
    EXPECT_EQ(values.ownMicState, kMicQueued);
    core.video(1).setMicConfig(1, 300);
    // The values are the sid, the mic number, 1 for taking or 0 for giving up, and the sid of the
    // admin who did it, with 0 when the member acted alone.
    send({EVT_TOKEN_STATUS, 8, 2, 1, 1});  // admin hands mic 2 to bob
    EXPECT_EQ(core.video(1).holder(), 8);
    EXPECT_EQ(core.video(1).caption(), "麦长:300 bob");
    // The queue held sids 8 and 7. Getting the mic removes bob, so the title counts one.
    EXPECT_EQ(view.titles[kPageMicQueue], "麦序(1)");
    // The own take does three things at once: it changes the mic state, hides the preview and
    // removes sid 7 from the queue, which is then empty.
    send({EVT_TOKEN_STATUS, 7, 1, 1, 0});  // own take of mic 1
    EXPECT_EQ(values.ownMicState, kMicHolding);
    EXPECT_EQ(previewHides, 1);
    EXPECT_TRUE(core.members().micQueue().empty());
    send({EVT_TOKEN_STATUS, 8, 2, 0, 1});  // admin takes it back
    EXPECT_EQ(core.video(1).holder(), 0);
    EXPECT_EQ(core.video(1).caption(), "");
    send({EVT_TOKEN_STATUS, 7, 1, 0, 0});
    EXPECT_EQ(values.ownMicState, kMicIdle);
    send({EVT_TOKEN_STATUS, 7, 4, 1, 0});   // no mic 4
    send({EVT_TOKEN_STATUS, 66, 1, 1, 0});  // unknown member
    // Notices about another member go to the public queue and those about the own sid to the
    // private one. The admin is named only when the fourth value gave a sid. The events for mic 4
    // and for sid 66 add no line to either queue.
    EXPECT_EQ(drain(chat::ChatQueue::kPublicInfo),
              (std::vector<std::string>{"<font color=red><font color=blue>bob</font>被管理员<font "
                                        "color=blue>admin</font>递麦！</font>",
                                        "<font color=red><font color=blue>bob</font>被管理员<font "
                                        "color=blue>admin</font>收麦！</font>"}));
    EXPECT_EQ(drain(chat::ChatQueue::kPrivateInfo),
              (std::vector<std::string>{
                  kLoginSuccessText, "<font color=red><font color=blue>me</font>上麦！</font>",
                  "<font color=red><font color=blue>me</font>放麦！</font>"}));
    EXPECT_EQ(core.video(0).holder(), 0);
    // Four status events were valid, two takes and two releases. The bound is a minimum, so
    // further refreshes from other events do not fail the test.
    EXPECT_GE(micRefreshes, 4);
}

TEST_F(CoreTest, QueueMoveAndOwnStates) {
    send({EVT_LOGGED_IN, 3, 0});
    for (int sid : {1, 2, 3}) {
        join(sid, 100 + sid, "m");
    }
    for (int sid : {1, 2, 3}) {
        send({EVT_TOKEN_OP, 2, sid});
    }
    // Moves sid 3 from the end of the queue to its head: 1, 2, 3 becomes 3, 1, 2. The own sid is
    // 3, and its state stays queued because only the place changed.
    send({EVT_TOKEN_OP_EX, 3, 3, 1});
    EXPECT_EQ(view.rows[kPageMicQueue], (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(view.caption, "麦序: 3");
    EXPECT_EQ(values.ownMicState, kMicQueued);
    // Operation 3 takes the member out again. As this is the own sid, the mic state has to fall
    // back to idle together with the list.
    send({EVT_TOKEN_OP, 3, 3});
    EXPECT_EQ(values.ownMicState, kMicIdle);
    EXPECT_EQ(view.rows[kPageMicQueue], (std::vector<int>{1, 2}));
}

TEST_F(CoreTest, LevelsChatAndConfig) {
    send({EVT_LOGGED_IN, 3, 0});
    join(3, 103, "me", 100);
    // One event has to update two places: ownLevel, because sid 3 is the own one, and the admin
    // page, where the member now appears.
    send({EVT_MEMBER_LEVEL, 3, 500});
    EXPECT_EQ(values.ownLevel, 500);
    EXPECT_EQ(view.rows[kPageAdmin], std::vector<int>{3});
    // -1 stands for a hook that was not called, since 0 and 1 are both values the hook can
    // receive.
    int chat = -1;
    core.hooks.chatEnable = [&](int e) { chat = e; };
    send({EVT_CHAT_ENABLE, 4, 1});  // not own
    EXPECT_EQ(chat, -1);
    send({EVT_CHAT_ENABLE, 3, 0});
    EXPECT_EQ(chat, 0);
    send({EVT_CHAT_ENABLE, 3, 1});
    EXPECT_EQ(drain(chat::ChatQueue::kPrivateInfo).back(), kChatEnabledText);
    // Mic numbers are one above window indexes, so mic 2 configures video(1). Mic 0 would give
    // index -1, and mic 4 would reach video(3), which exists but must keep mode 0. Both are
    // ignored.
    send({EVT_TOKEN_CONFIG, 2, 2, 600});
    send({EVT_TOKEN_CONFIG, 0, 1, 1});
    send({EVT_TOKEN_CONFIG, 4, 1, 1});
    EXPECT_EQ(core.video(1).mode(), 2);
    EXPECT_EQ(core.video(1).duration(), 600);
    // Windows other than the first count from 210, and mode 2 selects the third picture: 210 + 2 =
    // 212.
    EXPECT_EQ(core.video(1).placeholderResource(), 212);
    EXPECT_EQ(core.video(3).mode(), 0);
}

TEST_F(CoreTest, BoxesAndEndsOfTheWindow) {
    // In a login answer the second value is 1 for success, otherwise the third gives the reason.
    // Reason 9 has no text, so the window quits without a box.
    struct Case {
        SessionEvent event;
        const char* box;  // null: none
        int quits;
        int closes;
    };
    const Case cases[] = {
        {ev({EVT_LOGIN_ACK, 1, 0}), nullptr, 0, 0},
        {ev({EVT_LOGIN_ACK, 0, 1}), "与服务器通讯的协议版本不匹配！", 1, 0},
        {ev({EVT_LOGIN_ACK, 0, 2}), "服务器人数已满！", 1, 0},
        {ev({EVT_LOGIN_ACK, 0, 3}), "房间人数已满！", 1, 0},
        {ev({EVT_LOGIN_ACK, 0, 4}), "此帐号已经在房间了！", 1, 0},
        {ev({EVT_LOGIN_ACK, 0, 5}), "此帐号再次进入房间了！本窗口要被关闭！", 1, 0},
        {ev({EVT_LOGIN_ACK, 0, 9}), nullptr, 1, 0},
        {ev({EVT_KICKED}), kKickedText, 1, 1},
        {ev({EVT_ERROR, ERR_CONNECT}), kConnectFailedText, 1, 0},
        {ev({EVT_ERROR, ERR_CHANNEL}), kConnectionErrorText, 1, 0},
        {ev({EVT_ERROR, ERR_SILENCE}), nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event.values[0]);
        BoxRecorder boxes;
        // One core serves all the cases, so the counters go back to zero before each event.
        // Otherwise the quits of earlier cases would add up.
        quits = 0;
        session.closes = 0;
        core.dispatch(c.event, nullptr, 0);
        EXPECT_EQ(boxes.boxes,
                  c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
        EXPECT_EQ(quits, c.quits);
        EXPECT_EQ(session.closes, c.closes);
    }
    // A member whose picture cannot be made ends the window.
    BoxRecorder boxes;
    quits = 0;
    pictures.failIcon = 1;
    join(2, 102, "x");
    EXPECT_EQ(boxes.boxes, std::vector<std::string>{kBrokenFilesText});
    EXPECT_EQ(quits, 1);
}

TEST_F(CoreTest, EventCallbackCopiesPostsAndStopsAtClose) {
    platform::ThreadMessageQueue queue;
    core.setTarget(&queue);
    std::uint8_t big[200];
    // Each byte holds its own index, so reading 127 at position 127 later shows that the start of
    // the block was kept.
    for (int i = 0; i < 200; ++i) {
        big[i] = static_cast<std::uint8_t>(i);
    }
    const SessionEvent e = ev({EVT_MEMBER_JOIN, 4, 0, 104});
    // The callbacks run on a second thread, as they do under the session library. Joining it
    // before the queue is read means both messages are already posted.
    std::thread library([&] {
        RoomWindowCore::eventCallback(&e, big, sizeof big, &core);
        RoomWindowCore::eventCallback(&e, nullptr, 0, &core);
        RoomWindowCore::eventCallback(&e, big, 10, nullptr);  // no window: dropped
    });
    library.join();
    platform::Message m;
    ASSERT_TRUE(queue.get(m, 0, 0, 1000));
    EXPECT_EQ(m.msg, kMsgSessionEvent);
    const auto* copy = reinterpret_cast<const SessionEvent*>(m.wParam);
    const auto* data = reinterpret_cast<const EventData*>(m.lParam);
    // The message must carry a copy, because the caller's event need not outlive the callback
    // while the message is handled later on another thread.
    ASSERT_NE(copy, &e);
    EXPECT_EQ(copy->values[3], 104);
    ASSERT_NE(data, nullptr);
    // At most 128 bytes of the block are copied; the remaining 72 of the 200 are cut off.
    EXPECT_EQ(data->length, 128);
    EXPECT_EQ(data->bytes[127], 127);
    // handleMessage() takes ownership of both allocations, so copy and data must not be used after
    // this call.
    core.handleMessage(m.msg, m.wParam, m.lParam);  // dispatched and freed
    EXPECT_TRUE(core.members().contains(4));
    ASSERT_TRUE(queue.get(m, 0, 0, 1000));
    // An event without a data block is posted with a zero lParam, not with an empty EventData.
    EXPECT_EQ(m.lParam, 0);
    core.handleMessage(m.msg, m.wParam, m.lParam);
    EXPECT_EQ(queue.size(), 0u);

    // One posted just before the close is dropped (and freed) when it arrives.
    const SessionEvent late = ev({EVT_MEMBER_JOIN, 5, 0, 105});
    RoomWindowCore::eventCallback(&late, big, 10, &core);
    core.beginClose();
    // From beginClose() on the callback posts nothing. The queue therefore holds just the late
    // event, which was posted before the close.
    RoomWindowCore::eventCallback(&e, big, 10, &core);
    ASSERT_TRUE(queue.get(m, 0, 0, 1000));
    core.handleMessage(m.msg, m.wParam, m.lParam);
    EXPECT_FALSE(core.members().contains(5));
    EXPECT_EQ(queue.size(), 0u);
    // Levels after the close are not shown either.
    int input = -1;
    // The hook is set only after the close, so -1 left in input shows that handleMessage() no
    // longer passes levels on.
    core.hooks.micInputLevel = [&](int l) { input = l; };
    core.handleMessage(kMsgAudioLevel, 50, -1);
    EXPECT_EQ(input, -1);
}

TEST_F(CoreTest, AudioLevelsReachTheirMeters) {
    // The lParam chooses the meter: -1 is the mic input, 0xFFFF the mic output, and a small number
    // such as 2 a video window.
    int input = -1, output = -1, redraws = 0;
    core.hooks.micInputLevel = [&](int l) { input = l; };
    core.hooks.micOutputLevel = [&](int l) { output = l; };
    core.hooks.videoChanged = [&](int) { ++redraws; };
    core.handleMessage(kMsgAudioLevel, 70, -1);
    // Without a mic the hook is still called, with 0 in place of the 70, so the meter falls to
    // empty and does not keep an old level.
    EXPECT_EQ(input, 0);  // not holding a mic
    values.ownMicState = kMicHolding;
    core.handleMessage(kMsgAudioLevel, 70, -1);
    EXPECT_EQ(input, 70);
    core.handleMessage(kMsgAudioLevel, 33, 0xFFFF);
    EXPECT_EQ(output, 33);
    core.handleMessage(kMsgAudioLevel, 250, 2);
    // Levels are capped at 100 before they reach the window: 250 becomes 100.
    EXPECT_EQ(core.video(2).level(), 100);
    core.handleMessage(kMsgAudioLevel, 10, 3);  // no such slot
    // Just the level for window 2 asked for a redraw. The input and output levels use their own
    // hooks, and slot 3 is dropped.
    EXPECT_EQ(redraws, 1);
}

TEST_F(CoreTest, ChooseMemberBySessionOrGid) {
    join(4, 104, "carol");
    User chosen;
    core.hooks.setChatTarget = [&](const User& u) { chosen = u; };
    // The wParam is a sid and the lParam a GID. With sid 0 the member is looked up by GID.
    core.handleMessage(kMsgChooseMember, 0, 104);
    EXPECT_EQ(chosen.sessionId, 4);
    // Cleared between the lookups, so that a hook that is not called cannot pass on the result of
    // the one before.
    chosen = {};
    core.handleMessage(kMsgChooseMember, 4, 0);
    EXPECT_EQ(chosen.nickName, "carol");
    chosen = {};
    core.handleMessage(kMsgChooseMember, 5, 0);
    EXPECT_EQ(chosen.sessionId, 0);
    // The addressee who leaves is cleared.
    bool cleared = false;
    // The core asks this hook for the current addressee and clears it when that sid leaves. A
    // later message cannot then be directed at someone who is gone.
    core.hooks.chatTargetSid = [] { return 4; };
    core.hooks.clearChatTarget = [&] { cleared = true; };
    send({EVT_MEMBER_LEAVE, 4});
    EXPECT_TRUE(cleared);
}

TEST_F(CoreTest, FramesGoToTheirWindows) {
    // The counter is atomic because present() is called on the thread that delivers the frames.
    struct Surface : FrameSurface {
        void present(const Rect&) override { ++presents; }
        std::atomic<int> presents{0};
    } surfaces[4];
    for (int i = 0; i < 4; ++i) {
        core.video(i).drawObject().prepare(64, 48, &surfaces[i]);
        // Mode 1 switches the mic on. Frames for a window whose mic is off are not drawn, and
        // neither are those for a window without a holder.
        core.video(i).setMicConfig(1, 100);
    }
    int previews = 0;
    core.hooks.drawPreview = [&](const void*, std::size_t, const BitmapInfoHeader*) { ++previews; };
    values.ownSessionId = 7;
    core.video(0).setHolder(7);
    core.video(1).setHolder(8);
    BitmapInfoHeader h{40, 8, 8, 1, 24, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> px(static_cast<std::size_t>(CSingleDrawObject::strideOf(8) * 8),
                                 0x80);
    // Sender and slot -1 mean the own camera. The first frame reaches only the preview; the
    // second, while holding a mic, also reaches window 0, whose holder is the own sid. The frame
    // from sid 7 is the own picture coming back and is skipped. Sid 8 is drawn in window 1, and
    // slot 9 has no window. That makes 2 previews and 1 picture in each of the two windows.
    std::thread library([&] {
        RoomWindowCore::frameCallback(px.data(), static_cast<int>(px.size()), &h, &core, -1, -1);
        values.ownMicState = kMicHolding;
        RoomWindowCore::frameCallback(px.data(), static_cast<int>(px.size()), &h, &core, -1, -1);
        RoomWindowCore::frameCallback(px.data(), static_cast<int>(px.size()), &h, &core, 7, 0);
        RoomWindowCore::frameCallback(px.data(), static_cast<int>(px.size()), &h, &core, 8, 1);
        RoomWindowCore::frameCallback(px.data(), static_cast<int>(px.size()), &h, &core, 8, 9);
    });
    library.join();
    EXPECT_EQ(previews, 2);
    EXPECT_EQ(surfaces[0].presents, 1);  // own camera while holding; the echo of it is skipped
    EXPECT_EQ(surfaces[1].presents, 1);
    core.beginClose();
    // The same frame was drawn before the close, so an unchanged count shows that the close itself
    // stops the drawing.
    RoomWindowCore::frameCallback(px.data(), static_cast<int>(px.size()), &h, &core, 8, 1);
    EXPECT_EQ(surfaces[1].presents, 1);
}

// The chat views as the display drains into them; a view can be held busy.
struct RecordingViews final : chat::ChatViews {
    bool isBusy(chat::ChatView v) const override {
        return v == chat::ChatView::kPublicChat ? publicBusy : false;
    }
    bool CallScript(chat::ChatView v, std::string_view fn,
                    std::optional<std::string_view> text) override {
        // A call is stored as page, function and text, for example "pub:OutputPublicInfo:hello". A
        // missing text and an empty one look alike here.
        calls.push_back(std::string(v == chat::ChatView::kPublicChat ? "pub:" : "prv:") +
                        std::string(fn) + ":" + std::string(text.value_or("")));
        return true;
    }
    bool publicBusy = false;
    std::vector<std::string> calls;
};

TEST_F(CoreTest, NoticesWaitForTheViewsAndDrainIntoTheirScriptFunctions) {
    send({EVT_LOGGED_IN, 7, 0});
    join(7, 107, "me");
    join(8, 108, "bob");
    send({EVT_TOKEN_STATUS, 7, 1, 1, 0});
    send({EVT_TOKEN_STATUS, 8, 2, 1, 0});
    // No views yet: everything waits.
    core.chat().FlushChatQueues();
    // The two lines are the login notice and the own take of mic 1. A flush without views must
    // keep them and not drop them.
    EXPECT_EQ(drain(chat::ChatQueue::kPrivateInfo).size(), 2u);
    RecordingViews views;
    views.publicBusy = true;  // the public page is still loading
    core.setChatViews(&views);
    core.chat().FlushChatQueues();
    // The busy public page holds back only its own lines; the private page gets its two in the
    // order they were queued.
    EXPECT_EQ(views.calls,
              (std::vector<std::string>{std::string("prv:OutputPrivateInfo:") + kLoginSuccessText,
                                        "prv:OutputPrivateInfo:<font color=red><font "
                                        "color=blue>me</font>上麦！</font>"}));
    // The arrivals of sids 7 and 8 are shown on the public page as well, so they wait along with
    // its notice.
    EXPECT_EQ(drain(chat::ChatQueue::kArrivals).size(), 2u);
    views.calls.clear();
    views.publicBusy = false;
    core.chat().FlushChatQueues();
    // One notice and two arrivals come out, the notice first although both members arrived before
    // it: the queues are emptied one after the other, not by time.
    ASSERT_EQ(views.calls.size(), 3u);
    EXPECT_EQ(views.calls[0],
              "pub:OutputPublicInfo:<font color=red><font color=blue>bob</font>上麦！</font>");
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // the prefix.
    EXPECT_EQ(views.calls[1].rfind("pub:someone_in_out_info:{\"TYPE\":1,\"GID\":107,", 0), 0u)
        << views.calls[1];
    EXPECT_TRUE(drain(chat::ChatQueue::kArrivals).empty());
    // The views are local while the core belongs to the fixture and lives longer, so they are
    // detached before they go out of scope.
    core.setChatViews(nullptr);
}

// Room data as the session library hands it out after EVT_DATA_READY.
struct QueueChannel final : chat::RoomDataChannel {
    void sendData(std::string_view, int, int) override {}
    // Hands out one message per call, oldest first, and nullopt when none is left. The size of
    // waiting thus shows how many the core has fetched.
    std::optional<chat::FetchedRoomData> fetchData() override {
        if (waiting.empty()) {
            return std::nullopt;
        }
        chat::FetchedRoomData d = waiting.front();
        waiting.erase(waiting.begin());
        return d;
    }
    std::vector<chat::FetchedRoomData> waiting;
};

TEST_F(CoreTest, DataReadyShowsOneMessageWithTheSenderFromTheMemberList) {
    send({EVT_LOGGED_IN, 7, 0});
    join(7, 107, "me");
    join(8, 108, "bob");
    QueueChannel channel;
    // After the text come the sender's sid, the addressee's sid and the whisper flag. The leading
    // A is not shown: "Ahello" appears as "hello". Addressee 0 is everybody.
    channel.waiting.push_back({"Ahello", 8, 0, 0});
    channel.waiting.push_back({"Apsst", 8, 7, 1});
    channel.waiting.push_back({"Aghost", 99, 0, 0});  // nobody we know
    send({EVT_DATA_READY});                           // no channel yet: ignored
    EXPECT_EQ(channel.waiting.size(), 3u);
    core.setRoomData(&channel);
    // Each event fetches a single message even when more are waiting, so the three messages need
    // three events.
    send({EVT_DATA_READY});
    EXPECT_EQ(drain(chat::ChatQueue::kPublicInfo),
              std::vector<std::string>{"<font color=blue><a href='#human::108'>bob</a></font> 对 "
                                       "<font color=blue><a href='#human::0'>大家</a></font> 说 "
                                       ": hello"});
    send({EVT_DATA_READY});
    const auto prv = drain(chat::ChatQueue::kPrivateInfo);
    // The login notice is still the first line, which puts the whisper at index 1.
    ASSERT_EQ(prv.size(), 2u);
    EXPECT_EQ(
        prv[1],
        "<font color=red>[悄悄话]</font><font color=blue><a href='#human::108'>bob</a></font> "
        "对 <font color=blue><a href='#human::107'>me</a></font> 说 : psst");
    EXPECT_EQ(drain(chat::ChatQueue::kPublicInfo).size(), 1u);  // a whisper stays private
    // A message from an unknown sender is fetched all the same and then dropped, so it cannot
    // block the messages behind it.
    send({EVT_DATA_READY});
    EXPECT_TRUE(channel.waiting.empty());
    EXPECT_EQ(drain(chat::ChatQueue::kPublicInfo).size(), 1u);
    core.setRoomData(nullptr);
}

// A posted chat event drains the queues at once; a busy page keeps its line for the timer.
TEST_F(CoreTest, APostedChatEventShowsItsLineWithoutWaitingForTheTimer) {
    send({EVT_LOGGED_IN, 7, 0});
    join(7, 107, "me");
    join(8, 108, "bob");
    RecordingViews views;
    core.setChatViews(&views);
    // Shows the login and arrival lines first. After the clear, calls holds only what the posted
    // events cause.
    core.chat().FlushChatQueues();  // the notices of the login
    views.calls.clear();
    QueueChannel channel;
    core.setRoomData(&channel);
    auto post = [&](std::initializer_list<std::int32_t> values) {
        // The event is allocated here because handleMessage() frees what a session message
        // carries; deleting it in the test as well would free it twice.
        core.handleMessage(kMsgSessionEvent,
                           reinterpret_cast<std::uintptr_t>(new SessionEvent(ev(values))), 0);
    };
    channel.waiting.push_back({"Ahello", 8, 0, 0});
    post({EVT_DATA_READY});
    // No flush stands between the post and this check, so the line must have been shown by
    // handleMessage() itself.
    ASSERT_EQ(views.calls.size(), 1u);
    EXPECT_EQ(views.calls[0].rfind("pub:OutputPublicInfo:", 0), 0u) << views.calls[0];
    EXPECT_NE(views.calls[0].find("hello"), std::string::npos);
    EXPECT_TRUE(drain(chat::ChatQueue::kPublicInfo).empty());

    views.publicBusy = true;
    channel.waiting.push_back({"Aagain", 8, 0, 0});
    post({EVT_DATA_READY});
    EXPECT_EQ(views.calls.size(), 1u) << "a busy page keeps the line";
    EXPECT_EQ(drain(chat::ChatQueue::kPublicInfo).size(), 1u);
    views.publicBusy = false;
    post({EVT_MEMBER_LEAVE, 42});  // not a chat event: nothing drained
    EXPECT_EQ(views.calls.size(), 1u);
    core.chat().FlushChatQueues();  // the timer's tick
    EXPECT_EQ(views.calls.size(), 2u);
    core.setRoomData(nullptr);
    core.setChatViews(nullptr);
}

TEST_F(CoreTest, LoginOfALiveRoomAndOfAnOrdinaryOne) {
    LaunchParameters lp;
    lp.gid = 10001;
    lp.nickGid = 88001;
    lp.roomId = 1002;
    lp.nickName = "alice";
    RoomPara rp;
    rp.serverIp = "127.0.0.1";
    rp.serverPort = 9100;
    // Minus one for v2 and v3 makes this a live room. The level is the same in both logins, so the
    // room's values decide and not the user's.
    rp.v1 = 600;
    rp.v2 = -1;
    rp.v3 = -1;
    UserPara up;
    up.levelInRoom = 900;
    up.icon = 3;
    up.vip = 30;
    up.badge = 2;
    up.title = 5;
    up.role = 4;
    core.login(lp, rp, up);
    ASSERT_EQ(session.logins.size(), 1u);
    const LoginRequest& r = session.logins[0];
    // In a live room v1 is replaced: 43200 is sent although the room says 600. The two -1 values
    // go out unchanged.
    EXPECT_STREQ(r.roomPara, "43200;-1;-1");
    EXPECT_EQ(r.delayedPlayout, 1);
    EXPECT_STREQ(r.serverHost, "127.0.0.1");
    EXPECT_EQ(r.serverPort, 9100);
    EXPECT_EQ(r.gid, 10001);
    EXPECT_EQ(r.roomId, 1002);
    EXPECT_EQ(r.level, 900);
    // The block starts with icon, vip, badge and title, one byte each. The nick GID follows in
    // four bytes, lowest byte first, then the role at offset 8. The nick itself starts at offset
    // 32.
    const std::uint8_t head[9] = {3, 30, 2, 5, 0xC1, 0x57, 0x01, 0x00, 4};  // 88001 = 0x157C1
    EXPECT_EQ(std::memcmp(r.memberBlock, head, sizeof head), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(&r.memberBlock[32]), "alice");
    EXPECT_EQ(r.userValues[0], 0);
    EXPECT_TRUE(values.liveRoom);
    EXPECT_EQ(values.ownLevel, 900);

    // With 300 in all three places the room is an ordinary one. The values are sent as they are,
    // and liveRoom has to go back to false from the login before.
    rp.v1 = rp.v2 = rp.v3 = 300;
    core.login(lp, rp, up);
    EXPECT_STREQ(session.logins[1].roomPara, "300;300;300");
    EXPECT_EQ(session.logins[1].delayedPlayout, 0);
    EXPECT_FALSE(values.liveRoom);
}

TEST_F(CoreTest, SessionParametersPointBackAtTheWindow) {
    RoomSettings s;
    s.vdevice = 2;
    s.codec = 1;
    RoomPara rp;
    rp.mBitrate = 256;
    core.configureSession(s, rp);
    std::vector<int> codes;
    for (const Call& c : session.params) {
        codes.push_back(c.code);
    }
    // The comparison includes the order. Each user pointer is set ahead of its callback, so the
    // library has the window to pass before it can call in.
    EXPECT_EQ(codes, (std::vector<int>{PARAM_PROXY_TYPE, PARAM_PROXY_AUTH, PARAM_AUDIO, PARAM_VIDEO,
                                       PARAM_VIDEO_USER, PARAM_VIDEO_CALLBACK, PARAM_EVENT_USER,
                                       PARAM_EVENT_CALLBACK, PARAM_VIDEO_DEVICE, PARAM_VIDEO_CODEC,
                                       PARAM_VIDEO_BITRATE}));
    // Index 4 is the user pointer for frames and index 7 the event callback. Both must be the
    // exact addresses, as the callbacks find their core through the user pointer.
    EXPECT_EQ(session.params[4].a2, reinterpret_cast<long long>(&core));
    EXPECT_EQ(session.params[7].a2, reinterpret_cast<long long>(&RoomWindowCore::eventCallback));
}

// A persist service on loopback that records the posts it gets.
class PersistService {
  public:
    // closingAtArrival keeps the core's closing flag as it was when the request came in. Reading
    // it after the close could not show which came first.
    struct Post {
        std::string path, body;
        bool closingAtArrival = false;
    };
    explicit PersistService(const RoomWindowCore& core) : core_(core) {
        server_.set_logger([](const httplib::Request&, const httplib::Response&) {});
        server_.Post("/persist", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on a server thread while the test reads the list, so both sides
            // take the mutex.
            std::lock_guard lock(mutex_);
            posts_.push_back({req.path, req.body, core_.closing()});
            res.set_content(R"({"RES":1})", "application/json");
        });
        // The port is bound before the thread starts, so url() is valid as soon as the constructor
        // returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // Started in the constructor body, when all the members exist, including mutex_ and
        // posts_, which are declared after the thread and used by the handler.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits until the server runs, so a case that sends nothing cannot reach stop() in the
        // destructor before listening has begun.
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~PersistService() {
        // Stopping makes listen_after_bind() return; without it the join would wait forever.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<Post> posts() {
        std::lock_guard lock(mutex_);
        return posts_;
    }

  private:
    const RoomWindowCore& core_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Post> posts_;
};

// Close: the closing flag first, then the leave notice to PERSIST_URL, then
// the 500 ms wait; a failed post is logged and the close goes on.
TEST_F(CoreTest, CloseSequencePostsTheLeaveNoticeThenWaits) {
    enum class Url { kService, kNone, kNobodyAnswers };
    struct Case {
        const char* what;
        Url url;
        std::size_t posts;
        bool logged;  // an ERROR line with the poster's error text
    };
    const Case cases[] = {
        {"posted", Url::kService, 1, false},
        {"no address", Url::kNone, 0, false},
        {"nobody answers", Url::kNobodyAnswers, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A core of its own for each case, because closing() must start out false and is true
        // after the sequence. The service comes after it and is destroyed first, since its handler
        // reads the core.
        RoomWindowCore closing(values, session, &pictures, clock);
        PersistService service(closing);
        LaunchParameters lp;
        lp.gid = 10001;
        lp.roomId = 1001;
        lp.token = "tok";
        lp.persistUrl = c.url == Url::kService         ? service.url("/persist")
                        : c.url == Url::kNobodyAnswers ? "http://127.0.0.1:1/persist"
                                                       : "";
        std::vector<int> waits;
        // No case expects 99 posts, so the check below also fails if the wait callback is never
        // called.
        std::size_t postsBeforeWait = 99;
        // The error line goes to standard output, so the capture has to surround the whole close
        // sequence.
        testing::internal::CaptureStdout();
        // Stands in for the real sleep, so the test does not spend the half second. It notes how
        // many posts the service had received when the wait began.
        closing.closeSequence(lp, [&](int ms) {
            waits.push_back(ms);
            postsBeforeWait = service.posts().size();
        });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(closing.closing());
        EXPECT_EQ(waits, std::vector<int>{RoomWindowCore::kLeaveNoticeWaitMs});
        EXPECT_EQ(RoomWindowCore::kLeaveNoticeWaitMs, 500);
        EXPECT_EQ(postsBeforeWait, c.posts);  // the notice went out before the wait
        const auto posts = service.posts();
        ASSERT_EQ(posts.size(), c.posts);
        if (c.posts == 1) {
            EXPECT_EQ(posts[0].body, leaveNoticeBody(lp));
            EXPECT_TRUE(posts[0].closingAtArrival);
        }
        // The first check looks for the exact error text. The second is wider: in the cases that
        // log nothing, no ERROR of any kind may appear.
        const std::string line = "ERROR - " + PostFormLastError();
        EXPECT_EQ(out.find(line) != std::string::npos, c.logged) << out;
        EXPECT_EQ(out.find("ERROR") != std::string::npos, c.logged) << out;
    }
}

TEST(LeaveNoticeTest, CarriesTheRoomAndAnEscapedToken) {
    LaunchParameters lp;
    lp.gid = 10001;
    lp.roomId = 1002;
    // The token is ab"c\d. The quote and the backslash each get a backslash in front, giving
    // ab\"c\\d inside the JSON.
    lp.token = "ab\"c\\d";
    EXPECT_EQ(leaveNoticeBody(lp),
              "p={\"TYPE\":65535,\"GID\":10001,\"TOKEN\":\"ab\\\"c\\\\d\",\"TOGID\":0,"
              "\"OBJ\":{\"ID\":1002}}");
}

TEST(LayoutTest, OrdinaryAndLiveRooms) {
    const RoomLayout l = computeLayout(1280, 800, false);
    // Rectangles are left, top, right and bottom. At 1280 x 800 the panels keep 2 pixels from the
    // sides and the bottom: 1280 - 2 = 1278 and 800 - 2 = 798.
    EXPECT_EQ(l.banner, (Rect{2, 1, 1278, 45}));
    EXPECT_EQ(l.tab, (Rect{1074, 46, 1278, 71}));
    EXPECT_EQ(l.tabPage, (Rect{1074, 71, 1278, 681}));
    EXPECT_EQ(l.broadcast, (Rect{1074, 683, 1278, 798}));
    EXPECT_EQ(l.video0, (Rect{2, 46, 412, 366}));
    EXPECT_EQ(l.video1, (Rect{2, 368, 206, 538}));
    EXPECT_EQ(l.video2, (Rect{208, 368, 412, 538}));
    EXPECT_EQ(l.micPanel, (Rect{2, 540, 412, 575}));
    EXPECT_EQ(l.smallBanner, (Rect{2, 577, 412, 798}));
    EXPECT_EQ(l.chatInput, (Rect{414, 683, 1072, 798}));
    // The public chat ends at 46 + 426 = 472. The private one starts at 474 and is 800 - 426 - 167
    // = 207 high, so it ends at 681, 2 pixels above the input at 683.
    const int d = (2 * 800 - 322) / 3;  // 426
    EXPECT_EQ(l.publicChat, (Rect{414, 46, 1072, 46 + d}));
    EXPECT_EQ(l.privateChat, (Rect{414, d + 48, 1072, d + 48 + 800 - d - 167}));
    EXPECT_TRUE(l.smallVideos);
    const RoomLayout live = computeLayout(1280, 800, true);
    EXPECT_FALSE(live.smallVideos);
    // Without the small videos the mic panel moves up from 540 to 368, where they began, and stays
    // 35 high. The small banner below takes the space gained: its top goes from 577 to 405 and its
    // bottom stays at 798.
    EXPECT_EQ(live.micPanel, (Rect{2, 368, 412, 403}));
    EXPECT_EQ(live.smallBanner, (Rect{2, 405, 412, 798}));
}

TEST(MicRulesTest, MicButton) {
    struct Case {
        int state;
        bool live;
        int role, level;
        int command;
        const char* box;
    };
    // In state 1 an ordinary room goes by level, refusing 50 and accepting 100. A live room goes
    // by role, accepting 4 and 0x84 and refusing 5 even at level 900. States 2 and 3 send their
    // command without asking for level or role, and state 0 does nothing.
    const Case cases[] = {
        {1, false, 0, 50, 0, kGuestNoQueueText},
        {1, false, 0, 100, CMD_TOKEN_OP_2, nullptr},
        {1, true, 0, 900, 0, kLiveRoomHostOnlyText},
        {1, true, 4, 0, CMD_TOKEN_OP_2, nullptr},
        {1, true, 0x84, 0, CMD_TOKEN_OP_2, nullptr},
        {1, true, 5, 900, 0, kLiveRoomHostOnlyText},
        {2, false, 0, 0, CMD_TOKEN_OP_3, nullptr},
        {3, true, 0, 0, CMD_TOKEN_OP_1, nullptr},
        {0, false, 0, 900, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.state << " " << c.live << " " << c.role << " " << c.level);
        const MicButtonAction a = micButtonAction(c.state, c.live, c.role, c.level);
        EXPECT_EQ(a.command, c.command);
        // The volume control opens just with the command of state 1, so a refused click or a
        // release leaves it closed.
        EXPECT_EQ(a.openVolumeControl, c.command == CMD_TOKEN_OP_2);
        if (c.box) {
            EXPECT_STREQ(a.box, c.box);
        } else {
            EXPECT_EQ(a.box, nullptr);
        }
    }
}

TEST(MicRulesTest, MenuAndDuration) {
    auto texts = [](int mode, int holder) {
        std::vector<std::string> t;
        for (const MicMenuItem& i : micMenuItems(mode, holder)) {
            // Disabled entries get a "(grey)" suffix, so one comparison covers text, order and
            // enabled state.
            t.push_back(i.text + (i.enabled ? "" : "(grey)"));
        }
        return t;
    };
    EXPECT_EQ(texts(1, 5), (std::vector<std::string>{"(使用中)停用", "启用-锁定麦", "修改麦序时长",
                                                     "", "收麦"}));
    EXPECT_EQ(texts(2, 5), (std::vector<std::string>{"(使用中)停用", "启用-自由麦", "修改麦序时长",
                                                     "", "收麦"}));
    // With mode 0 both modes are offered and no entry is marked as in use. Holder 0 greys the last
    // entry, as there is nobody to take the mic from.
    EXPECT_EQ(texts(0, 0), (std::vector<std::string>{"启用-自由麦", "启用-锁定麦", "修改麦序时长",
                                                     "", "收麦(grey)"}));
    // The entry carries the mode it switches to, not the current one: from mode 1 the second entry
    // leads to 2, and the marked entry of mode 2 leads to 0.
    EXPECT_EQ(micMenuItems(1, 5)[1].mode, 2);
    EXPECT_EQ(micMenuItems(2, 5)[0].mode, 0);
    struct D {
        const char* text;
        bool ok;
        int value;
    };
    // The whole text must be digits with a value from 1 to 9999. "12a" is refused and not read as
    // 12, and the empty text is refused too.
    for (const D& d :
         {D{"0", false, 0}, D{"10000", false, 0}, D{"1", true, 1}, D{"9999", true, 9999},
          D{"", false, 0}, D{"12a", false, 0}, D{"-5", false, 0}}) {
        int v = 0;
        EXPECT_EQ(parseMicDuration(d.text, v), d.ok) << d.text;
        // The value is compared only after success, so the test sets no rule for what a refused
        // text leaves in v.
        if (d.ok) {
            EXPECT_EQ(v, d.value);
        }
    }
    // The level must be above 100, so 100 is refused and 101 accepted. In a live room even 900
    // does not open the menu.
    EXPECT_FALSE(micMenuAllowed(100, false));
    EXPECT_TRUE(micMenuAllowed(101, false));
    EXPECT_FALSE(micMenuAllowed(900, true));
}

}  // namespace
}  // namespace parla::room::test
