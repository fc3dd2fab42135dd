// The room window core between the session library's callback threads and the
// GUI thread: events and frames arrive from several threads while the GUI
// thread handles the posted events and calls in (also from the hooks it
// runs), then closes the window with the callbacks still coming. A lock taken
// again by its holder hangs the test (its time-out ends it); the thread
// sanitizer build reports data races and locks taken in both orders.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CodePage.h"
#include "platform/MessageTarget.h"
#include "protocol/Codes.h"
#include "room/window/RoomWindowCore.h"
#include "room/window/tests/Fakes.h"

namespace parla::room::test {
namespace {

SessionEvent ev(std::initializer_list<std::int32_t> values) {
    SessionEvent e{};
    int i = 0;
    for (std::int32_t v : values) {
        e.values[i++] = v;
    }
    return e;
}

// A preview dialog as the window's hook draws into it: its own lock, taken
// under the window's.
struct Preview {
    void draw(const std::atomic<bool>& closed) {
        std::lock_guard guard(lock);
        ++frames;
        if (closed.load()) {
            ++framesAfterClose;
        }
    }
    std::mutex lock;
    int frames = 0;            // guarded by lock
    int framesAfterClose = 0;  // guarded by lock
};

struct Surface final : FrameSurface {
    void present(const Rect&) override { ++presents; }
    std::atomic<int> presents{0};
};

constexpr std::int32_t kOwnSid = 7;
constexpr int kMembers = 6;  // session ids 10 .. 15

TEST(RoomWindowCoreThreads, CallbacksFromLibraryThreadsWhileTheGuiThreadCallsIn) {
    platform::setCodePage("GBK");
    SessionValues values;
    FakeSession session;
    FakePictures pictures;
    FakeView view;
    platform::ManualClock clock;
    RoomWindowCore core{values, session, &pictures, clock};
    platform::ThreadMessageQueue queue;
    core.setTarget(&queue);
    core.members().setView(&view);

    Surface surfaces[RoomWindowCore::kVideoWindows];
    for (int i = 0; i < RoomWindowCore::kVideoWindows; ++i) {
        ASSERT_TRUE(core.video(i).drawObject().prepare(32, 24, &surfaces[i]));
        core.video(i).setMicConfig(1, 60);
    }

    std::atomic<bool> closed{false};
    Preview preview;
    core.hooks.drawPreview = [&](const void*, std::size_t, const BitmapInfoHeader*) {
        preview.draw(closed);
    };
    // GUI-thread hooks that call back into the core while it dispatches.
    int menus = 0, redraws = 0;
    core.hooks.videoChanged = [&](int slot) {
        ++redraws;
        User u;
        if (core.members().find(core.video(slot).holder(), u)) {
            EXPECT_EQ(core.memberMenuState(u, false).member.sessionId, u.sessionId);
        }
        core.setTarget(&queue);
    };
    core.hooks.refreshMicPanel = [&] { EXPECT_FALSE(core.closing()); };
    core.hooks.memberMenu = [&](const MemberMenuState& s) {
        ++menus;
        EXPECT_FALSE(core.closing());
        core.openMemberMenu(0, false);  // refused at once: no session id
        EXPECT_NE(s.member.sessionId, 0);
    };
    core.hooks.quit = [] { ADD_FAILURE() << "the window quit"; };

    core.dispatch(ev({EVT_LOGGED_IN, kOwnSid, 0}), nullptr, 0);
    const UserBlock own = block(1, 0, 0, 50007, 0, "me");
    core.dispatch(ev({EVT_MEMBER_JOIN, kOwnSid, 0, 107}), own.data(), own.size());

    // The session library: one thread for the control events, one for the
    // room's data and mic events, one for the frames (own camera and the three
    // mics). Each goes on until told to stop, after the close.
    std::atomic<bool> stop{false};
    std::atomic<int> callsAfterClose{0};
    // The event threads wait while the GUI thread is behind, so the queue stays short.
    auto counted = [&] {
        if (closed.load()) {
            callsAfterClose.fetch_add(1);
        }
        while (queue.size() > 1000 && !closed.load()) {
            std::this_thread::yield();
        }
    };
    std::vector<std::thread> library;
    library.emplace_back([&] {
        for (int round = 0; !stop.load(); ++round) {
            const std::int32_t sid = 10 + round % kMembers;
            const UserBlock b = block(1, round % 3, 0, 60000 + sid, 0, "m" + std::to_string(sid));
            const SessionEvent join = ev({EVT_MEMBER_JOIN, sid, round % 50, 100 + sid});
            RoomWindowCore::eventCallback(&join, b.data(), static_cast<int>(b.size()), &core);
            const SessionEvent level = ev({EVT_MEMBER_LEVEL, sid, round % 90});
            RoomWindowCore::eventCallback(&level, nullptr, 0, &core);
            const SessionEvent leave = ev({EVT_MEMBER_LEAVE, 10 + (round + 3) % kMembers});
            RoomWindowCore::eventCallback(&leave, nullptr, 0, &core);
            counted();
        }
    });
    library.emplace_back([&] {
        for (int round = 0; !stop.load(); ++round) {
            const std::int32_t sid = round % 2 == 0 ? kOwnSid : 10 + round % kMembers;
            const std::int32_t mic = 1 + round % 3;
            const SessionEvent take = ev({EVT_TOKEN_STATUS, sid, mic, 1, 0});
            RoomWindowCore::eventCallback(&take, nullptr, 0, &core);
            const SessionEvent queueJoin =
                ev({EVT_TOKEN_OP, parla::protocol::kTokenOpJoinQueue, sid});
            RoomWindowCore::eventCallback(&queueJoin, nullptr, 0, &core);
            const SessionEvent config = ev({EVT_TOKEN_CONFIG, mic, 1, 60});
            RoomWindowCore::eventCallback(&config, nullptr, 0, &core);
            const SessionEvent release = ev({EVT_TOKEN_STATUS, sid, mic, 0, 0});
            RoomWindowCore::eventCallback(&release, nullptr, 0, &core);
            counted();
        }
    });
    library.emplace_back([&] {
        BitmapInfoHeader h{40, 8, 8, 1, 24, 0, 0, 0, 0, 0, 0};
        std::vector<std::uint8_t> px(static_cast<std::size_t>(CSingleDrawObject::strideOf(8) * 8),
                                     0x40);
        const int bytes = static_cast<int>(px.size());
        for (int round = 0; !stop.load(); ++round) {
            RoomWindowCore::frameCallback(px.data(), bytes, &h, &core, kOwnSid, -1);
            RoomWindowCore::frameCallback(px.data(), bytes, &h, &core, 10 + round % kMembers,
                                          round % RoomWindowCore::kVideoWindows);
            counted();
        }
    });

    // The GUI thread: the posted events, and calls of its own between them.
    constexpr int kHandled = 600;
    int handled = 0;
    platform::Message m;
    while (handled < kHandled && queue.get(m, 0, 0, 10000)) {
        core.handleMessage(m.msg, m.wParam, m.lParam);
        ++handled;
        switch (handled % 5) {
            case 0:
                // Every other time the own entry, which never leaves.
                core.handleMessage(
                    kMsgMemberMenu,
                    static_cast<std::uintptr_t>(handled % 10 == 0 ? kOwnSid : 10 + handled % 6), 0);
                break;
            case 1:
                core.handleMessage(kMsgAudioLevel, 40, handled % 3);
                break;
            case 2:
                core.setTarget(&queue);
                break;
            case 3:
                clock.advance(1000);
                core.pollTimers();
                break;
            default:
                EXPECT_FALSE(core.closing());
                break;
        }
    }
    EXPECT_EQ(handled, kHandled) << "the library's events stopped coming";

    // The close with the callbacks still running: what was posted before it
    // is dropped when it arrives; nothing is posted or drawn after it.
    // At least one own picture before the close (the frame thread may be late).
    for (;;) {
        {
            std::lock_guard guard(preview.lock);
            if (preview.frames > 0) {
                break;
            }
        }
        std::this_thread::yield();
    }
    core.beginClose();
    closed = true;
    const std::size_t postedBefore = queue.size();
    EXPECT_TRUE(core.closing());
    for (std::size_t i = 0; i < postedBefore && queue.peek(m); ++i) {
        core.handleMessage(m.msg, m.wParam, m.lParam);
    }
    while (callsAfterClose.load() < 300) {
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : library) {
        t.join();
    }
    const std::size_t postedAfter = queue.size();
    while (queue.peek(m)) {
        core.handleMessage(m.msg, m.wParam, m.lParam);
    }
    EXPECT_EQ(postedAfter, 0u) << "events were posted after the close";
    std::lock_guard guard(preview.lock);
    EXPECT_GT(preview.frames, 0);
    EXPECT_EQ(preview.framesAfterClose, 0);
    EXPECT_GT(redraws, 0);
    EXPECT_GT(menus, 0);
}

}  // namespace
}  // namespace parla::room::test
