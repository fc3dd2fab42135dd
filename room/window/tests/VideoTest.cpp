/*
 * Tests the path of a video frame from the caller's pixels through the draw object to a surface,
 * and the window model that decides whether a frame is shown and what caption or placeholder
 * appears. The global allocation operators are replaced for the whole test program, so that one
 * test can prove that drawing takes no memory. Time comes from a manual clock, and the model moves
 * on when poll is called after the clock has advanced. Two tests bring in a second thread, one to
 * hold the draw object's lock and one to deliver a frame.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "room/window/VideoWindowModel.h"

// Counts allocations made on the thread that asks for it. The replacements
// pair malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Kept per thread, so allocations made by another thread while a test is counting do not disturb
// its result.
thread_local bool g_counting = false;
thread_local int g_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (g_counting) {
        ++g_allocations;
    }
    // malloc may answer a request for zero bytes with null, which would be taken for lack of
    // memory; asking for one byte avoids that.
    if (void* p = std::malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form has to be replaced too: the compiler may choose either one, and both must release
// what malloc returned.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace parla::room::test {
namespace {

// Stands in for a window and records what it was asked to show. The count is atomic because
// present runs on the thread that draws; last is a plain field, so a test must join that thread
// before reading it.
struct CountingSurface : FrameSurface {
    void present(const Rect& r) override {
        ++presents;
        last = r;
    }
    std::atomic<int> presents{0};
    Rect last;
};

// A positive height means that the rows are stored bottom up, a negative one top down, as usual
// for Windows bitmaps.
BitmapInfoHeader format(int w, int h, int bits = 24) {
    return BitmapInfoHeader{40, w, h, 1, static_cast<std::uint16_t>(bits), 0, 0, 0, 0, 0, 0};
}

std::vector<std::uint8_t> pixels(int w, int h, std::uint8_t value) {
    return std::vector<std::uint8_t>(
        static_cast<std::size_t>(CSingleDrawObject::strideOf(w)) * static_cast<std::size_t>(h),
        value);
}

TEST(DrawObjectTest, RefusesWhatDoesNotFit) {
    CSingleDrawObject d;
    CountingSurface s;
    const auto px = pixels(64, 48, 1);
    auto f = format(64, 48);
    EXPECT_EQ(d.draw(&f, px.data(), px.size(), {}), 0);  // not prepared
    ASSERT_TRUE(d.prepare(64, 48, &s));
    struct Case {
        const char* what;
        BitmapInfoHeader f;
        std::size_t bytes;
        int result;
    };
    // The buffer is prepared for 64 x 48 at 24 bits. Rows are padded to four bytes: 64 pixels take
    // 192, so a full frame needs 192 * 48 = 9216 bytes and 9215 are refused. A frame 3 pixels wide
    // has 9 bytes in a row, padded to 12, so two rows need 24.
    const Case cases[] = {
        {"fits", format(64, 48), px.size(), 1},
        {"top-down fits", format(64, -48), px.size(), 1},
        {"wider", format(65, 10), px.size(), 0},
        {"taller", format(10, 49), px.size(), 0},
        {"deeper", format(16, 16, 32), px.size(), 0},
        {"zero size", format(0, 16), px.size(), 0},
        {"fewer bytes than the frame", format(64, 48), px.size() - 1, 0},
        {"narrow frame with its own stride", format(3, 2), 2 * 12, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d.draw(&c.f, px.data(), c.bytes, Rect{-5, -3, 40, 30}), c.result) << c.what;
    }
    // Three of the cases are accepted; a refused frame must not reach the surface. The rectangle's
    // left and top of -5 and -3 are clipped to 0.
    EXPECT_EQ(s.presents, 3);
    EXPECT_EQ(s.last, (Rect{0, 0, 40, 30}));
    // A redraw re-uses the last frame.
    EXPECT_EQ(d.draw(nullptr, nullptr, 0, Rect{0, 0, 1, 1}), 1);
    // The last accepted frame was the 3 x 2 one, so paint must hand out its size and stride, not
    // those of the prepared buffer.
    bool seen = false;
    EXPECT_TRUE(d.paint([&](const FrameView& v) {
        seen = v.width == 3 && v.height == 2 && v.stride == 12 && v.bottomUp;
    }));
    EXPECT_TRUE(seen);
}

TEST(DrawObjectTest, GivesUpWhenTheLockStaysTaken) {
    CSingleDrawObject d;
    CountingSurface s;
    ASSERT_TRUE(d.prepare(32, 32, &s));
    const auto px = pixels(32, 32, 9);
    auto f = format(32, 32);
    ASSERT_EQ(d.draw(&f, px.data(), px.size(), {}), 1);
    std::atomic<bool> holding{false}, release{false};
    // paint runs its callback with the lock held, so spinning inside it keeps the lock taken for
    // as long as the test wants.
    std::thread painter([&] {
        d.paint([&](const FrameView&) {
            holding = true;
            while (!release) {
                std::this_thread::yield();
            }
        });
    });
    // Without this wait, draw could take the lock before the painter does, and the refusal below
    // would not be tested.
    while (!holding) {
        std::this_thread::yield();
    }
    EXPECT_EQ(d.draw(&f, px.data(), px.size(), {}), 0);  // waited 50 ms, then gave up
    // Must come before the join, since the painter leaves its loop on this flag alone.
    release = true;
    painter.join();
    EXPECT_EQ(d.draw(&f, px.data(), px.size(), {}), 1);
}

TEST(DrawObjectTest, FramesNeverAllocate) {
    CSingleDrawObject d;
    CountingSurface s;
    ASSERT_TRUE(d.prepare(320, 240, &s));
    const std::uint8_t* buffer = d.bufferData();
    const auto big = pixels(320, 240, 3);
    const auto small = pixels(160, 120, 4);
    auto fb = format(320, 240), fs = format(160, 120);
    // Counting starts after prepare and after the pixel vectors are built, since those may
    // allocate.
    g_allocations = 0;
    g_counting = true;
    int drawn = 0;
    for (int i = 0; i < 50; ++i) {
        // Odd rounds draw the large frame and even ones the small, so a buffer resized to fit the
        // current frame would show up as an allocation or as a changed address.
        drawn += d.draw(i % 2 ? &fb : &fs, i % 2 ? big.data() : small.data(),
                        i % 2 ? big.size() : small.size(), Rect{0, 0, 320, 240});
    }
    // Switched off before the checks, which may allocate memory of their own.
    g_counting = false;
    EXPECT_EQ(drawn, 50);
    EXPECT_EQ(g_allocations, 0);
    EXPECT_EQ(d.bufferData(), buffer);
}

// The clock is declared before the model because the model is constructed with it.
class VideoWindowTest : public ::testing::Test {
  protected:
    platform::ManualClock clock{1000};
    VideoWindowModel w{1, clock};
    CountingSurface surface;
};

TEST_F(VideoWindowTest, CaptionCountsDownOncePerSecondAndStopsAtZero) {
    w.setMicConfig(1, 3);
    w.poll();
    EXPECT_EQ(w.caption(), "");
    w.setHolderName("bob");
    w.setHolder(5);
    EXPECT_EQ(w.caption(), "麦长:3 bob");
    std::vector<std::string> seen;
    // From 3 seconds the caption reaches 0 at the third step and must stay there for the other
    // three.
    for (int i = 0; i < 6; ++i) {
        clock.advance(1000);
        w.poll();
        seen.push_back(w.caption());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"麦长:2 bob", "麦长:1 bob", "麦长:0 bob",
                                              "麦长:0 bob", "麦长:0 bob", "麦长:0 bob"}));
    // A late timer catches up by whole seconds; the grid stays.
    w.setMicConfig(1, 600);
    w.setHolderName("bob");
    // 2500 ms take off two whole seconds, 600 to 598, and leave 500 ms over. Another 499 ms make
    // 2999 and change nothing; one more completes the third second and gives 597.
    clock.advance(2500);
    w.poll();
    EXPECT_EQ(w.caption(), "麦长:598 bob");
    clock.advance(499);
    w.poll();
    EXPECT_EQ(w.caption(), "麦长:598 bob");
    clock.advance(1);
    w.poll();
    EXPECT_EQ(w.caption(), "麦长:597 bob");
    // Holder 0 means that nobody has the microphone: the caption is emptied, and later polls must
    // not bring it back.
    w.setHolder(0);
    EXPECT_EQ(w.caption(), "");
    clock.advance(5000);
    w.poll();
    EXPECT_EQ(w.caption(), "");
}

TEST_F(VideoWindowTest, PlaceholdersByMode) {
    struct Case {
        int window, mode, resource;
    };
    // Window 0 uses numbers from 200 and windows 1 and 2 from 210. Mode 1 adds 0 and mode 2 adds
    // 2; mode 0 adds 1, and so does the unknown mode 7.
    for (const Case c : {Case{0, 1, 200}, Case{0, 0, 201}, Case{0, 2, 202}, Case{1, 2, 212},
                         Case{2, 1, 210}, Case{1, 7, 211}}) {
        VideoWindowModel v(c.window, clock);
        v.setMicConfig(c.mode, 100);
        EXPECT_EQ(v.placeholderResource(), c.resource);
        EXPECT_EQ(v.paintKind(), VideoWindowModel::Paint::kPlaceholder);
    }
}

TEST_F(VideoWindowTest, FramesFollowTheSenderAndRespectTheHiddenPicture) {
    ASSERT_TRUE(w.drawObject().prepare(64, 64, &surface));
    w.setClientSize(204, 170);
    const auto px = pixels(16, 16, 7);
    auto f = format(16, 16);
    w.drawFrame(px.data(), px.size(), &f, 9);  // mic off: nothing
    w.setMicConfig(1, 100);
    w.drawFrame(px.data(), px.size(), &f, 9);  // no holder: nothing
    EXPECT_EQ(surface.presents, 0);
    w.setHolder(5);
    EXPECT_EQ(w.paintKind(), VideoWindowModel::Paint::kBlack);
    // Frames may arrive on a thread other than the window's. The sender's id 9 differs from holder
    // 5, and the frame makes 9 the holder.
    std::thread library([&] { w.drawFrame(px.data(), px.size(), &f, 9); });
    library.join();
    EXPECT_EQ(w.holder(), 9);
    EXPECT_EQ(surface.presents, 1);
    // One pixel is left free at the left, top and right, and 17 at the bottom: 204 - 1 = 203 and
    // 170 - 17 = 153.
    EXPECT_EQ(surface.last, (Rect{1, 1, 203, 153}));
    EXPECT_EQ(w.paintKind(), VideoWindowModel::Paint::kFrame);
    w.setPictureHidden(true);
    w.drawFrame(px.data(), px.size(), &f, 9);
    EXPECT_EQ(surface.presents, 1);
    EXPECT_EQ(w.paintKind(), VideoWindowModel::Paint::kPlaceholder);
    // Shown again first, so that the frame refused below can be put down to destroy alone.
    w.setPictureHidden(false);
    w.destroy();
    w.drawFrame(px.data(), px.size(), &f, 9);
    EXPECT_EQ(surface.presents, 1);
}

TEST(VideoClickTest, CornerNeverOpensTheMicMenu) {
    struct Case {
        int x, y, level;
        bool live, opens;
    };
    const int bottom = 170;
    // With the bottom at 170 the corner begins at y = 154 and spans x from 1 to 16, so x = 0, x =
    // 17 and y = 153 lie outside it. Elsewhere a click opens the menu for level 900, but not for
    // level 100 or in a live room.
    for (const Case c : {Case{8, 160, 900, false, false}, Case{16, 154, 900, false, false},
                         Case{17, 160, 900, false, true}, Case{8, 153, 900, false, true},
                         Case{0, 160, 900, false, true}, Case{50, 50, 100, false, false},
                         Case{50, 50, 900, true, false}}) {
        EXPECT_EQ(clickOpensMicMenu(c.x, c.y, bottom, c.level, c.live), c.opens)
            << c.x << "," << c.y << " level " << c.level;
    }
    // The value is two bytes: the slot number, then 1 for muted.
    unsigned char v[2];
    slotMuteValue(2, true, v);
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(v[1], 1);
}

}  // namespace
}  // namespace parla::room::test
