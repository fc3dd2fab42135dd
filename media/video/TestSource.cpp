/*
 * Produces test frames, drawn as a pattern or read from a file, and pushes them to a sink as a
 * camera would. The setting is parsed into a spec, from which the source is built. Calls then go
 * open(), configure(), start(): a file's size comes from its header, and configure() allocates
 * frame_, without which start() refuses. produceFrame() fills frame_ and passes it on, run by the
 * timer when paced and by the caller otherwise.
 */
#include "media/video/TestSource.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "media/OsmoTestPattern.h"

namespace parla::media {
namespace {

constexpr int kDefaultRate = 30;
constexpr int kMaxRate = 240;
constexpr int kBarCount = 8;
constexpr int kBarStep = 4;  // pixels the bars move per frame
constexpr int kCodeBorder = 8;

struct Yuv {
    std::uint8_t y, u, v;
};
// 75% colour bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[kBarCount] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                                  {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

// The whole string must be one decimal number: 30 passes, while an empty string, 30fps, +30 or a
// value too large for int fails. A minus sign is accepted, so callers check the range.
bool parseNumber(std::string_view s, int* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// Writes *spec only on success. A value that is neither pattern nor starts with pattern: is taken
// as a path, which is not checked here.
bool parseTestSourceSetting(const std::string& value, TestSourceSpec* spec) {
    TestSourceSpec s;
    if (value.empty()) {
        return false;
    }
    const std::string_view v = value;
    if (v == "pattern" || v.substr(0, 8) == "pattern:") {
        // Both pattern and pattern: leave rest empty and get the default sizes, as does
        // pattern:@60, at 60 frames per second.
        std::string_view rest = v.size() > 8 ? v.substr(8) : std::string_view{};
        const std::size_t at = rest.find('@');
        if (at != std::string_view::npos) {
            if (!parseNumber(rest.substr(at + 1), &s.framesPerSecond) || s.framesPerSecond <= 0 ||
                s.framesPerSecond > kMaxRate) {
                return false;
            }
            rest = rest.substr(0, at);
        }
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            // Without a comma, npos makes this the whole remainder. A trailing comma is accepted,
            // but an empty item between two commas has no x and fails.
            const std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            const std::size_t x = item.find('x');
            // Width must be even since YUYV stores pixels in pairs, and the picture must have room
            // for the counter's code.
            int w = 0, h = 0;
            if (x == std::string_view::npos || !parseNumber(item.substr(0, x), &w) ||
                !parseNumber(item.substr(x + 1), &h) || w < media::kCodeWidth ||
                h < media::kCodeHeight || w > kMaxCaptureDimension || h > kMaxCaptureDimension ||
                w % 2 != 0) {
                return false;
            }
            s.sizes.emplace_back(w, h);
        }
        if (s.sizes.empty()) {
            s.sizes = {{640, 480}, {320, 240}, {160, 120}};
        }
        s.pattern = true;
    } else {
        s.pattern = false;
        s.path = value;
    }
    *spec = s;
    return true;
}

std::string testSourceName(const TestSourceSpec& spec) {
    if (spec.pattern) {
        return "Parla test pattern";
    }
    const std::size_t slash = spec.path.rfind('/');
    return "Parla test file " +
           (slash == std::string::npos ? spec.path : spec.path.substr(slash + 1));
}

void drawTestPattern(std::uint8_t* yuyv, int width, int height, std::uint32_t counter) {
    const int stride = width * 2;
    // One row of bars moved by the frame number, repeated down the picture.
    const int barWidth = std::max(1, width / kBarCount);
    // At width 640 a bar is 80 pixels. Frame 1 shifts by 4, so x = 76 already falls in bar (76 +
    // 4) / 80 = 1: the bars move left.
    const int shift = static_cast<int>((counter * kBarStep) % static_cast<std::uint32_t>(width));
    for (int x = 0; x < width; x += 2) {
        const Yuv& c = kBars[((x + shift) / barWidth) % kBarCount];
        std::uint8_t* p = yuyv + x * 2;
        p[0] = c.y;
        p[1] = c.u;
        // Lightens one pixel in every 16, giving thin lines that stay put while the bars move.
        p[2] = static_cast<std::uint8_t>(std::min(235, c.y + (x % 16 == 0 ? 20 : 0)));
        p[3] = c.v;
    }
    for (int y = 1; y < height; ++y) {
        std::memcpy(yuyv + static_cast<std::size_t>(y) * stride, yuyv, stride);
    }
    // The counter's blocks on a grey border, in the centre.
    const int left = media::codeLeft(width);
    const int top = media::codeTop(height);
    // Rounded down to an even column, so that the grey starts at the first pixel of a pair and
    // replaces its whole chroma.
    const int x0 = std::max(0, left - kCodeBorder) & ~1;
    const int x1 = std::min(width, left + media::kCodeWidth + kCodeBorder);
    const int y0 = std::max(0, top - kCodeBorder);
    const int y1 = std::min(height, top + media::kCodeHeight + kCodeBorder);
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = yuyv + static_cast<std::size_t>(y) * stride;
        for (int x = x0; x < x1; ++x) {
            const int bx = x - left;
            const int by = y - top;
            std::uint8_t luma = 128;
            if (bx >= 0 && by >= 0 && bx < media::kCodeWidth && by < media::kCodeHeight) {
                luma = media::codeBit(counter, by / media::kBlock, bx / media::kBlock) ? 235 : 16;
            }
            row[x * 2] = luma;
            // 128 is neutral chroma: an even x writes a pair's U, an odd x its V.
            row[x * 2 + 1] = 128;
        }
    }
}

TestSource::TestSource(TestSourceSpec spec, bool paced) : spec_(std::move(spec)), paced_(paced) {}

TestSource::~TestSource() {
    stop();
}

bool TestSource::open(std::string* error) {
    if (spec_.pattern) {
        return true;
    }
    return file_.open(spec_.path, error);
}

std::vector<Capability> TestSource::capabilities() {
    std::vector<Capability> caps;
    if (spec_.pattern) {
        for (const auto& [w, h] : spec_.sizes) {
            caps.push_back(Capability{V4L2_PIX_FMT_YUYV, w, h});
        }
    } else {
        caps.push_back(
            Capability{V4L2_PIX_FMT_YUV420, file_.header().width, file_.header().height});
    }
    return caps;
}

// A null capability takes the first one offered, so a pattern spec needs at least one size, which
// the parser ensures. The frame time is ignored: the rate comes from the spec or the file.
bool TestSource::configure(const Capability* capability, std::int64_t) {
    const std::vector<Capability> caps = capabilities();
    const Capability chosen = capability != nullptr ? *capability : caps.front();
    if (std::none_of(caps.begin(), caps.end(), [&](const Capability& c) {
            return c.pixelFormat == chosen.pixelFormat && c.width == chosen.width &&
                   c.height == chosen.height;
        })) {
        return false;
    }
    format_.pixelFormat = chosen.pixelFormat;
    format_.width = chosen.width;
    format_.height = chosen.height;
    if (spec_.pattern) {
        format_.bytesPerLine = chosen.width * 2;
        format_.sizeImage = static_cast<std::uint32_t>(chosen.width * 2 * chosen.height);
    } else {
        format_.bytesPerLine = chosen.width;
        format_.sizeImage = static_cast<std::uint32_t>(file_.header().frameBytes());
    }
    frame_.assign(format_.sizeImage, 0);
    return true;
}

v4lconvert_data* TestSource::createConverter() {
    return nullptr;  // YUYV and 4:2:0 are composed directly
}

bool TestSource::start(FrameSink* sink) {
    // Stops a running timer before the sink and counter it uses are changed.
    stop();
    if (frame_.empty()) {
        return false;
    }
    sink_ = sink;
    counter_ = 0;
    if (paced_) {
        // Whole frames per second, at least 1: a file at 30000/1001 runs at 29, one at 1/2 runs at
        // 1.
        const int rate =
            spec_.pattern
                ? spec_.framesPerSecond
                : std::max(1, file_.header().rateNumerator / file_.header().rateDenominator);
        platform::PeriodicTimer::Options o;
        o.name = "osmo-testcam";
        o.ratePerSecond = std::max(1, rate);
        o.tickAtStart = true;
        timer_.start(std::move(o), [this](std::int64_t) { produceFrame(); });
    }
    return true;
}

void TestSource::stop() {
    timer_.stop();
    sink_ = nullptr;
}

void TestSource::produceFrame() {
    if (sink_ == nullptr) {
        return;
    }
    if (spec_.pattern) {
        drawTestPattern(frame_.data(), format_.width, format_.height,
                        counter_ & media::kCounterMask);
    } else if (!file_.next(frame_)) {
        return;
    }
    ++counter_;
    // The sink gets a pointer into frame_, which the next call overwrites, so it must be done with
    // the data when it returns.
    sink_->onFrame(frame_.data(), frame_.size());
}

}  // namespace parla::media
