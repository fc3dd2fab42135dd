/*
 * Exercises posting messages from other threads to a QtMessageTarget, which handles them in the
 * GUI thread's event loop. post() queues a message and reports whether it was accepted, waitUntil
 * lets the loop deliver, and shutdown() ends both: later posts are refused and waiting messages
 * are dropped. The tests cover delivery order, the state after a shutdown, and a shutdown while
 * other threads are still posting.
 */
#include <gtest/gtest.h>

#include <QThread>

#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ui/QtMessageTarget.h"

namespace parla::ui::test {

namespace {

struct Received {
    std::uint32_t msg;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    bool onGuiThread;
};

TEST(QtMessageTarget, DeliversPostsFromOtherThreadsInOrderOnTheGuiThread) {
    // Needs no lock: the handler fills it on the GUI thread, where the test also reads it.
    std::vector<Received> got;
    ui::QtMessageTarget target([&](std::uint32_t m, std::uintptr_t w, std::intptr_t l) {
        got.push_back({m, w, l, QThread::currentThread() == qApp->thread()});
    });

    constexpr int kCount = 2000;
    std::thread poster([&] {
        for (int i = 0; i < kCount; ++i) {
            ASSERT_TRUE(target.post(26265, static_cast<std::uintptr_t>(i), -i));
        }
    });
    poster.join();
    // Nothing is handled on the posting thread or before the loop runs.
    EXPECT_TRUE(got.empty());

    ASSERT_TRUE(ui::test::waitUntil([&] { return got.size() == kCount; }));
    // wParam counts up and lParam is its negative, so a lost, repeated or swapped message shows at
    // the first wrong index, and the sign of lParam is checked too.
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(got[i].msg, 26265u);
        ASSERT_EQ(got[i].wParam, static_cast<std::uintptr_t>(i));
        EXPECT_EQ(got[i].lParam, -i);
        EXPECT_TRUE(got[i].onGuiThread);
    }
}

class CountingTarget : public ui::QtMessageTarget {
  public:
    int count = 0;
    std::uint32_t last = 0;

  protected:
    void onMessage(std::uint32_t msg, std::uintptr_t, std::intptr_t) override {
        ++count;
        last = msg;
    }
};

TEST(QtMessageTarget, RefusesPostsAfterShutdownAndDropsWaitingOnes) {
    CountingTarget target;
    EXPECT_TRUE(target.post(1152, 0, 7));
    ASSERT_TRUE(ui::test::waitUntil([&] { return target.count == 1; }));
    EXPECT_EQ(target.last, 1152u);

    EXPECT_TRUE(target.post(2079, 0, 0));  // still waiting when the target shuts down
    target.shutdown();
    EXPECT_TRUE(target.isShutDown());
    bool refusedElsewhere = false;
    std::thread([&] { refusedElsewhere = !target.post(2079, 0, 0); }).join();
    EXPECT_TRUE(refusedElsewhere);
    EXPECT_FALSE(target.post(2079, 0, 0));

    // Both calls give a dropped message a chance to arrive; count staying at 1 shows that only
    // message 1152 was handled.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(target.count, 1);
}

TEST(QtMessageTarget, PostersRacingShutdownAreRefusedAndTheTargetCanGo) {
    // Each post either lands before the shutdown or is refused; the messages
    // still waiting go away with the target.
    auto* target = new ui::QtMessageTarget([](std::uint32_t, std::uintptr_t, std::intptr_t) {});
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            // stop is set only after the joins, so a poster leaves this loop by being refused,
            // which is why exactly 4 refusals are expected.
            while (!stop) {
                if (!target->post(1, 0, 0)) {
                    ++refused;
                    return;
                }
            }
        });
    }
    QThread::msleep(20);
    target->shutdown();
    for (auto& p : posters) {
        p.join();
    }
    // Deleted after the joins because the posters use the pointer until they are refused.
    delete target;
    stop = true;
    EXPECT_EQ(refused.load(), 4);
    QCoreApplication::processEvents();
}

}  // namespace

}  // namespace parla::ui::test
