// The draw object on an in-memory surface, checked by pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/Osmo.h"
#include "media/draw/DrawObject.h"
#include "platform/Surface.h"

namespace parla::media::test {

namespace {

// Full red and blue with no green differs both from the black of the bands and from the colours of
// colourAt, so a probe can tell a pixel that was skipped from one that was painted.
constexpr std::uint32_t kUntouched = 0x00FF00FF;  // what the surface showed before

// The positive height marks the rows as bottom-up, matching what picture builds, and the zeroed
// biCompression means plain uncompressed pixels.
BITMAPINFOHEADER header(int w, int h, int bits = 24) {
    BITMAPINFOHEADER b{};
    b.biSize = sizeof b;
    b.biWidth = w;
    b.biHeight = h;
    b.biPlanes = 1;
    b.biBitCount = static_cast<std::uint16_t>(bits);
    return b;
}

// The colour the picture has at (x, y) (top-down), never black or kUntouched.
std::uint32_t colourAt(int x, int y, int salt = 0) {
    // Red and green take the low eight bits of x and y, and blue takes the higher bits, so columns
    // 0 and 256 still differ. Bit 0x40 in blue keeps the result from being black. Pixel (319, 239)
    // gives red 0x3F, green 0xEF and blue 0x44. The salt shifts red only, which makes a second
    // picture distinguishable at the same position.
    return static_cast<std::uint32_t>(((x + salt) & 0xFF) << 16 | (y & 0xFF) << 8 |
                                      (0x40 | ((x >> 8) << 2) | (y >> 8)));
}

// A 24-bit bottom-up DIB of colourAt.
std::vector<std::uint8_t> picture(int w, int h, int salt = 0) {
    // DIB rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16,
    // while 320 needs exactly 960.
    const int stride = (w * 3 + 3) / 4 * 4;
    std::vector<std::uint8_t> dib(static_cast<std::size_t>(stride) * h);
    for (int y = 0; y < h; ++y) {
        // The top row of the picture goes last in memory. Without this flip the probes, which
        // count from the top, would find the picture upside down.
        std::uint8_t* row = dib.data() + static_cast<std::size_t>(h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
            const std::uint32_t c = colourAt(x, y, salt);
            // 24-bit DIB pixels are stored blue first, then green, then red.
            row[x * 3 + 0] = c & 0xFF;
            row[x * 3 + 1] = (c >> 8) & 0xFF;
            row[x * 3 + 2] = (c >> 16) & 0xFF;
        }
    }
    return dib;
}

// Gives each test an initialised draw object whose limits are 352 by 288 pixels at 24 bits. The
// destructor body runs before the members are destroyed, so the object is gone before the surface
// it was given.
struct Fixture {
    explicit Fixture(int sw = 640, int sh = 480, int stretch = 0) : surface(sw, sh, kUntouched) {
        h = OsmoCreateDrawObject();
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(OsmoInitialDrawObject(h, &surface, 352, 288, 24, stretch), 1);
    }
    ~Fixture() { OsmoDestroyDrawObject(h); }
    platform::ImageSurface surface;
    OsmoHandle h;
};

TEST(DrawObjectTest, CentredPictureWithBandsThatStopShortOfIt) {
    Fixture f;
    const auto dib = picture(320, 240);
    const BITMAPINFOHEADER bih = header(320, 240);
    const RECT area{0, 0, 400, 300};
    ASSERT_EQ(OsmoDrawObjectDraw(f.h, dib.data(), &bih, &area), 1);
    struct Probe {
        int x, y;
        std::uint32_t expected;
        const char* what;
    };
    // The margins are (400 - 320) / 2 = 40 and (300 - 240) / 2 = 30, so the picture covers columns
    // 40 to 359 and rows 30 to 269. Each band ends one pixel before it, which leaves a frame at
    // columns 39 and 360 and rows 29 and 270 showing the old surface.
    const Probe probes[] = {
        {40, 30, colourAt(0, 0), "picture's first pixel at (40, 30)"},
        {359, 269, colourAt(319, 239), "picture's last pixel"},
        {200, 150, colourAt(160, 120), "centre"},
        {0, 150, 0, "left band"},
        {38, 150, 0, "left band's last column"},
        {39, 150, kUntouched, "column just left of the picture"},
        {360, 150, kUntouched, "column just right of the picture"},
        {361, 150, 0, "right band"},
        {399, 299, 0, "rectangle's last pixel"},
        {200, 0, 0, "top band"},
        {200, 28, 0, "top band's last row"},
        {200, 29, kUntouched, "row just above the picture"},
        {200, 270, kUntouched, "row just below the picture"},
        {200, 271, 0, "bottom band"},
        {39, 29, kUntouched, "corner next to the picture"},
        {400, 150, kUntouched, "outside the rectangle"},
        {200, 300, kUntouched, "below the rectangle"},
    };
    for (const Probe& p : probes) {
        EXPECT_EQ(f.surface.pixel(p.x, p.y), p.expected) << p.what;
    }
}

TEST(DrawObjectTest, LayoutTable) {
    using L = media::DrawObject;
    struct Case {
        int w, h;
        platform::SurfaceRect area;
        bool stretch;
        platform::SurfaceRect source, destination;
        std::size_t bands;
    };
    // Each axis is handled separately: a larger rectangle centres the picture between two bands, a
    // smaller one crops it evenly. In the third case the width of 400 leaves 40 on each side,
    // while the height of 100 cuts (240 - 100) / 2 = 70 rows from the top, hence two bands.
    // Stretching maps the whole picture to the whole rectangle.
    const Case cases[] = {
        {320, 240, {0, 0, 400, 300}, false, {0, 0, 320, 240}, {40, 30, 360, 270}, 4},
        {320, 240, {10, 20, 210, 120}, false, {60, 70, 260, 170}, {10, 20, 210, 120}, 0},
        {320, 240, {0, 0, 400, 100}, false, {0, 70, 320, 170}, {40, 0, 360, 100}, 2},
        {320, 240, {0, 0, 320, 240}, false, {0, 0, 320, 240}, {0, 0, 320, 240}, 0},
        {320, 240, {5, 5, 645, 485}, true, {0, 0, 320, 240}, {5, 5, 645, 485}, 0},
    };
    for (const Case& c : cases) {
        const auto l = L::layout(c.w, c.h, c.area, c.stretch);
        EXPECT_EQ(l.source, c.source);
        EXPECT_EQ(l.destination, c.destination);
        EXPECT_EQ(l.bands.size(), c.bands);
    }
}

TEST(DrawObjectTest, SmallerRectangleShowsTheCentreOfThePicture) {
    Fixture f;
    const auto dib = picture(320, 240);
    const BITMAPINFOHEADER bih = header(320, 240);
    const RECT area{100, 50, 300, 150};
    ASSERT_EQ(OsmoDrawObjectDraw(f.h, dib.data(), &bih, &area), 1);
    EXPECT_EQ(f.surface.pixel(100, 50), colourAt(60, 70));
    // The crop starts at (60, 70), and this pixel lies 199 columns and 99 rows further on, giving
    // (259, 169).
    EXPECT_EQ(f.surface.pixel(299, 149), colourAt(259, 169));
    EXPECT_EQ(f.surface.pixel(99, 50), kUntouched);
    EXPECT_EQ(f.surface.pixel(300, 149), kUntouched);
    EXPECT_EQ(f.surface.pixel(100, 49), kUntouched);
}

TEST(DrawObjectTest, StretchFillsTheRectangle) {
    Fixture f(640, 480, 1);
    const auto dib = picture(320, 240);
    const BITMAPINFOHEADER bih = header(320, 240);
    const RECT area{0, 0, 640, 480};
    ASSERT_EQ(OsmoDrawObjectDraw(f.h, dib.data(), &bih, &area), 1);
    EXPECT_EQ(f.surface.pixel(0, 0), colourAt(0, 0));
    // At exactly double size each picture pixel covers a 2 by 2 block, so (1, 1) repeats (0, 0)
    // and (2, 2) starts the next. The exact match also rules out blending between neighbours.
    EXPECT_EQ(f.surface.pixel(1, 1), colourAt(0, 0));
    EXPECT_EQ(f.surface.pixel(2, 2), colourAt(1, 1));
    EXPECT_EQ(f.surface.pixel(639, 479), colourAt(319, 239));
}

TEST(DrawObjectTest, TooLargeHeaderIsRefusedAndTheStoredPictureStays) {
    Fixture f;
    const auto dib = picture(320, 240);
    const BITMAPINFOHEADER bih = header(320, 240);
    const RECT area{0, 0, 320, 240};
    ASSERT_EQ(OsmoDrawObjectDraw(f.h, dib.data(), &bih, &area), 1);
    const auto other = picture(400, 240, 7);
    // Each header breaks one limit of the fixture: width over 352, height over 288, depth over 24
    // bits.
    for (const BITMAPINFOHEADER& bad : {header(400, 240), header(320, 300), header(320, 240, 32)}) {
        EXPECT_EQ(OsmoDrawObjectDraw(f.h, other.data(), &bad, &area), 0);
    }
    // Wiping the surface ensures that the pixels checked below come from the redraw and not from
    // the first draw. The salt of 7 in the refused picture would show up as a different red.
    f.surface.fill({0, 0, 640, 480}, kUntouched);
    ASSERT_EQ(OsmoDrawObjectDraw(f.h, nullptr, nullptr, &area), 1);
    EXPECT_EQ(f.surface.pixel(0, 0), colourAt(0, 0));
    EXPECT_EQ(f.surface.pixel(319, 239), colourAt(319, 239));
}

TEST(DrawObjectTest, NullBitsAndHeaderRedrawTheLastPicture) {
    Fixture f;
    const auto first = picture(320, 240);
    const auto second = picture(320, 240, 5);
    const BITMAPINFOHEADER bih = header(320, 240);
    const RECT area{0, 0, 320, 240};
    ASSERT_EQ(OsmoDrawObjectDraw(f.h, first.data(), &bih, &area), 1);
    ASSERT_EQ(OsmoDrawObjectDraw(f.h, second.data(), nullptr, &area), 1);  // header kept
    EXPECT_EQ(f.surface.pixel(10, 10), colourAt(10, 10, 5));
    const RECT moved{100, 100, 420, 340};
    // With neither bits nor header, the stored picture is drawn at a new place: (110, 110) lies 10
    // pixels into the rectangle both ways, so it shows picture pixel (10, 10) of the second
    // picture.
    ASSERT_EQ(OsmoDrawObjectDraw(f.h, nullptr, nullptr, &moved), 1);
    EXPECT_EQ(f.surface.pixel(110, 110), colourAt(10, 10, 5));
}

TEST(DrawObjectTest, LostSurfaceIsPreparedAgainOnTheNextDraw) {
    Fixture f;
    const auto dib = picture(320, 240);
    const BITMAPINFOHEADER bih = header(320, 240);
    const RECT area{0, 0, 400, 300};
    // The count is compared with this baseline, so preparation done while initialising does not
    // matter.
    const int prepared = f.surface.prepareCount();
    f.surface.markLost();
    EXPECT_EQ(OsmoDrawObjectDraw(f.h, dib.data(), &bih, &area), 0);  // the frame that met the loss
    EXPECT_EQ(f.surface.prepareCount(), prepared + 1);
    EXPECT_EQ(f.surface.pixel(40, 30), kUntouched);
    // No bits are passed, so this success shows that the failed call had already stored its
    // picture before it met the loss.
    EXPECT_EQ(OsmoDrawObjectDraw(f.h, nullptr, nullptr, &area), 1);
    EXPECT_EQ(f.surface.pixel(40, 30), colourAt(0, 0));
    // A surface that cannot be prepared keeps failing, and is retried each time.
    f.surface.markLost();
    f.surface.setAvailable(false);
    EXPECT_EQ(OsmoDrawObjectDraw(f.h, nullptr, nullptr, &area), 0);
    EXPECT_EQ(OsmoDrawObjectDraw(f.h, nullptr, nullptr, &area), 0);
    f.surface.setAvailable(true);
    // The surface can be prepared again, but the draw that does so still reports 0; only the
    // following one paints.
    EXPECT_EQ(OsmoDrawObjectDraw(f.h, nullptr, nullptr, &area), 0);
    EXPECT_EQ(OsmoDrawObjectDraw(f.h, nullptr, nullptr, &area), 1);
}

TEST(DrawObjectTest, ResultsOutsideTheInitialisedState) {
    platform::ImageSurface surface(100, 100);
    const auto dib = picture(32, 32);
    const BITMAPINFOHEADER bih = header(32, 32);
    const RECT area{0, 0, 32, 32};
    EXPECT_EQ(OsmoInitialDrawObject(nullptr, &surface, 64, 64, 24, 0), 0);
    EXPECT_EQ(OsmoDrawObjectDraw(nullptr, dib.data(), &bih, &area), 0);
    EXPECT_EQ(OsmoDeinitialDrawObject(nullptr), 0);
    // Destroying a null handle counts as success, unlike the three calls above.
    EXPECT_EQ(OsmoDestroyDrawObject(nullptr), 1);
    OsmoHandle h = OsmoCreateDrawObject();
    EXPECT_EQ(OsmoDrawObjectDraw(h, dib.data(), &bih, &area), 0);  // not initialised
    EXPECT_EQ(OsmoDeinitialDrawObject(h), 1);
    EXPECT_EQ(OsmoInitialDrawObject(h, nullptr, 64, 64, 24, 0), 0);
    surface.setAvailable(false);
    EXPECT_EQ(OsmoInitialDrawObject(h, &surface, 64, 64, 24, 0), 0);
    surface.setAvailable(true);
    // The two failed attempts leave the handle usable, so the same one can still be initialised.
    ASSERT_EQ(OsmoInitialDrawObject(h, &surface, 64, 64, 24, 0), 1);
    EXPECT_EQ(OsmoDrawObjectDraw(h, dib.data(), &bih, nullptr), 0);
    // The call before had valid bits but no rectangle, so this result also shows that it was
    // turned down without storing the picture.
    EXPECT_EQ(OsmoDrawObjectDraw(h, nullptr, nullptr, &area), 0);  // no picture yet
    EXPECT_EQ(OsmoDrawObjectDraw(h, dib.data(), &bih, &area), 1);
    EXPECT_EQ(OsmoDeinitialDrawObject(h), 1);
    // The picture drawn earlier cannot be redrawn once the object is deinitialised.
    EXPECT_EQ(OsmoDrawObjectDraw(h, nullptr, nullptr, &area), 0);
    EXPECT_EQ(OsmoDestroyDrawObject(h), 1);
}

TEST(DrawObjectTest, SixteenAndThirtyTwoBitPictures) {
    Fixture f(640, 480, 0);
    // Initialising again raises the depth limit to 32 bits, since the fixture's 24 would refuse
    // the second header below.
    OsmoInitialDrawObject(f.h, &f.surface, 64, 64, 32, 0);
    // 16 bits: red 31 in bits 10-14; 32 bits: blue, green, red, reserved.
    std::vector<std::uint8_t> p16(4 * 4 * 2);
    // The low byte comes first, so each pixel is the word 0x7C00. All pixels are equal, so row
    // order plays no part here.
    for (std::size_t i = 0; i < p16.size(); i += 2) {
        p16[i] = 0x00;
        p16[i + 1] = 0x7C;
    }
    BITMAPINFOHEADER h16 = header(4, 4, 16);
    const RECT area{0, 0, 4, 4};
    ASSERT_EQ(OsmoDrawObjectDraw(f.h, p16.data(), &h16, &area), 1);
    // Five-bit red is widened by a shift of three: 31 becomes 248, or 0xF8, and the low bits stay
    // zero.
    EXPECT_EQ(f.surface.pixel(1, 1), 0x00F80000u);
    std::vector<std::uint8_t> p32(4 * 4 * 4);
    for (std::size_t i = 0; i < p32.size(); i += 4) {
        p32[i] = 0x11;
        p32[i + 1] = 0x22;
        p32[i + 2] = 0x33;
        // A non-zero reserved byte checks that it is dropped: the expected pixel has zero in its
        // top byte.
        p32[i + 3] = 0xFF;
    }
    BITMAPINFOHEADER h32 = header(4, 4, 32);
    ASSERT_EQ(OsmoDrawObjectDraw(f.h, p32.data(), &h32, &area), 1);
    EXPECT_EQ(f.surface.pixel(2, 2), 0x00332211u);
}

}  // namespace

}  // namespace parla::media::test
