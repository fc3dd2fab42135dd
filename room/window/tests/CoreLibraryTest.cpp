// The room window core on the real session library against the room server on
// loopback: the library's threads deliver the events and frames of a room
// where a headless client holds a mic with its camera on and another comes and
// goes, while this thread handles the posted events and calls in; then the
// window closes with the deliveries still running and the library is torn down.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Support.h"
#include "platform/CodePage.h"
#include "platform/MessageTarget.h"
#include "room/window/RoomWindowCore.h"
#include "room/window/tests/Fakes.h"
#include "tools/testenv/MissingPart.h"
#include "viewlib/ClarvoLib.h"

namespace parla::room::test {
namespace {

using viewlib::test::ClientProcess;
using viewlib::test::field;
using viewlib::test::RoomdProcess;

struct PresentCount final : FrameSurface {
    void present(const Rect&) override { ++presents; }
    std::atomic<int> presents{0};
};

TEST(RoomWindowCoreLibrary, TheLibrarysThreadsWhileTheGuiThreadCallsInAndCloses) {
    if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
        PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
    }
    platform::setCodePage("GBK");
    // The carols are told to leave before they are reaped: the reaping's own
    // "quit" then meets a closed pipe, which must not end this process.
    std::signal(SIGPIPE, SIG_IGN);
    RoomdProcess server;
    ASSERT_TRUE(server.start({"trust-claimed-level = true"}));
    ClientProcess bob;
    ASSERT_TRUE(bob.start({"--port", std::to_string(server.port()), "--gid", "10002", "--room",
                           "1001", "--nick", "bob", "--level", "100", "--video", "1"}));
    const auto bobIn = bob.waitLine({"LOGGED_IN"});
    ASSERT_TRUE(bobIn);
    const int bobSid = field(*bobIn, "sid");

    ASSERT_EQ(ClarvoLib_Initial(), 1);
    SessionValues values;
    ClarvoSessionApi session;
    FakePictures pictures;
    FakeView view;
    platform::ManualClock clock;
    auto core = std::make_unique<RoomWindowCore>(values, session, &pictures, clock);
    platform::ThreadMessageQueue queue;
    core->setTarget(&queue);
    core->members().setView(&view);
    PresentCount surfaces[RoomWindowCore::kVideoWindows];
    for (int i = 0; i < RoomWindowCore::kVideoWindows; ++i) {
        ASSERT_TRUE(core->video(i).drawObject().prepare(352, 288, &surfaces[i]));
    }
    std::atomic<bool> closed{false};
    std::atomic<int> previews{0}, previewsAfterClose{0};
    core->hooks.drawPreview = [&](const void*, std::size_t, const BitmapInfoHeader*) {
        ++previews;
        if (closed.load()) {
            ++previewsAfterClose;
        }
    };
    int redraws = 0;
    core->hooks.videoChanged = [&](int) {
        ++redraws;
        EXPECT_FALSE(core->closing());
    };
    core->hooks.quit = [] { ADD_FAILURE() << "the window quit"; };

    RoomSettings settings;
    RoomPara rp;
    rp.serverIp = "127.0.0.1";
    rp.serverPort = server.port();
    rp.v1 = rp.v2 = rp.v3 = 300;
    rp.mBitrate = 100;
    core->configureSession(settings, rp);
    const int off = 0;
    ClarvoLib_SetParameters(PARAM_AUDIO, &off, sizeof off);  // no sound device needed
    LaunchParameters lp;
    lp.gid = 10004;
    lp.nickGid = 10004;
    lp.nickName = "dave";
    lp.roomId = 1001;
    UserPara up;
    up.levelInRoom = 100;
    ASSERT_NE(core->login(lp, rp, up), 0);

    // Bob takes the free mic 1; carol comes and goes meanwhile.
    ASSERT_TRUE(bob.waitLine({"MEMBER_JOIN", "nick=dave"}));
    bob.send("queue");
    auto pump = [&](int timeoutMs) {
        platform::Message m;
        if (!queue.get(m, 0, 0, timeoutMs)) {
            return false;
        }
        core->handleMessage(m.msg, m.wParam, m.lParam);
        core->setTarget(&queue);
        core->handleMessage(kMsgMemberMenu, static_cast<std::uintptr_t>(bobSid), 0);
        clock.advance(250);
        core->pollTimers();
        return true;
    };
    // Carol k (GID 10010 + k) is started, told to leave once she is seen, and
    // the next one started at once; done when all of them have come and gone.
    constexpr int kCarols = 3;
    std::vector<std::unique_ptr<ClientProcess>> carols;
    int gone = 0;
    User u;
    auto startCarol = [&] {
        carols.push_back(std::make_unique<ClientProcess>());
        return carols.back()->start({"--port", std::to_string(server.port()), "--gid",
                                     std::to_string(10010 + carols.size() - 1), "--room", "1001",
                                     "--nick", "carol"});
    };
    ASSERT_TRUE(startCarol());
    bool leaving = false;
    while ((surfaces[0].presents.load() < 10 || previews.load() < 5 || gone < kCarols) &&
           pump(10000)) {
        const int gid = 10010 + static_cast<int>(carols.size()) - 1;
        if (!leaving && core->members().findByGid(gid, u)) {
            carols.back()->send("quit");
            leaving = true;
            if (static_cast<int>(carols.size()) < kCarols) {
                ASSERT_TRUE(startCarol());
                leaving = false;
            }
        }
        gone = 0;
        for (std::size_t k = 0; k < carols.size(); ++k) {
            const bool left = k + 1 < carols.size() || leaving;
            gone += left && !core->members().findByGid(10010 + static_cast<int>(k), u) ? 1 : 0;
        }
    }
    EXPECT_EQ(core->video(0).holder(), bobSid);
    EXPECT_GE(surfaces[0].presents.load(), 10) << "bob's pictures did not arrive";
    EXPECT_GE(previews.load(), 5) << "no own pictures";
    EXPECT_EQ(gone, kCarols);
    EXPECT_GT(redraws, 0);

    // The close, with bob still sending: what was posted before it is dropped
    // when it arrives, nothing is posted or drawn after it; then the teardown.
    bob.send("say still here");
    core->beginClose();
    closed = true;
    const std::size_t postedBefore = queue.size();
    const int presentsAtClose = surfaces[0].presents.load();
    platform::Message m;
    for (std::size_t i = 0; i < postedBefore && queue.peek(m); ++i) {
        core->handleMessage(m.msg, m.wParam, m.lParam);
    }
    ASSERT_TRUE(bob.waitLine({"DATA", "still here"}));
    EXPECT_EQ(ClarvoLib_Uninitial(), 1);
    EXPECT_EQ(queue.size(), 0u) << "events were posted after the close";
    EXPECT_EQ(previewsAfterClose.load(), 0);
    EXPECT_EQ(surfaces[0].presents.load(), presentsAtClose);
    core.reset();
    while (queue.peek(m)) {  // only after a failure: free what came late
        if (m.msg == kMsgSessionEvent) {
            std::unique_ptr<SessionEvent> event(reinterpret_cast<SessionEvent*>(m.wParam));
            std::unique_ptr<EventData> data(reinterpret_cast<EventData*>(m.lParam));
        }
    }
    EXPECT_EQ(bob.quit(), 0);
    for (auto& carol : carols) {
        EXPECT_EQ(carol->quit(), 0);
    }
}

}  // namespace
}  // namespace parla::room::test
