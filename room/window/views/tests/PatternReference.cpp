// The source frame of a test-camera picture, for the end-to-end runs:
//   video_pattern_reference PICTURE.ppm WIDTH HEIGHT OUT.ppm
// reads the frame counter that the media library's test camera draws into
// PICTURE (a screenshot scaled back to the capture size WIDTH x HEIGHT), makes
// that frame again with the same test camera through the same capture path
// (crop, conversion to 24-bit RGB) and writes it to OUT. Prints "counter N";
// exit 1 when PICTURE holds no readable counter, 2 on other failures.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media/Osmo.h"
#include "media/OsmoTestPattern.h"
#include "media/video/TestSource.h"
#include "media/video/V4l2Io.h"
#include "media/video/VideoCapture.h"
#include "platform/Clock.h"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // top-down, 3 bytes a pixel
};

bool readPpm(const std::string& path, Picture& p) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    if (!(in >> magic >> p.width >> p.height >> maxValue) || magic != "P6" || maxValue != 255 ||
        p.width <= 0 || p.height <= 0 || p.width > 4096 || p.height > 4096) {
        return false;
    }
    in.get();
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size())));
}

bool writePpm(const std::string& path, const Picture& p) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << p.width << ' ' << p.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(p.rgb.data()),
              static_cast<std::streamsize>(p.rgb.size()));
    return static_cast<bool>(out);
}

// The last picture the capture delivered.
struct Delivered {
    std::vector<std::uint8_t> image;
    static void callback(double, const void* image, std::int32_t bytes, void* user) {
        auto* d = static_cast<Delivered*>(user);
        const auto* b = static_cast<const std::uint8_t*>(image);
        d->image.assign(b, b + bytes);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PICTURE.ppm WIDTH HEIGHT OUT.ppm\n", argv[0]);
        return 2;
    }
    Picture shot;
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    if (!readPpm(argv[1], shot) || shot.width != width || shot.height != height) {
        std::fprintf(stderr, "%s is no %dx%d PPM picture\n", argv[1], width, height);
        return 2;
    }
    // The reader takes BGR rows padded to 4 bytes; the code is black and white, so the
    // order of red and blue does not matter.
    const int stride = (width * 3 + 3) & ~3;
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(stride) * height);
    for (int y = 0; y < height; ++y) {
        std::copy_n(&shot.rgb[static_cast<std::size_t>(y) * width * 3], width * 3,
                    &rows[static_cast<std::size_t>(y) * stride]);
    }
    const std::int64_t counter = parla::media::readCounter(rows.data(), width, height, 24, false);
    if (counter < 0) {
        std::fprintf(stderr, "no frame counter in %s\n", argv[1]);
        return 1;
    }

    // The test camera as the room client's session has it, but producing frames only when
    // told: frame N is the N+1th after the start.
    OsmoSetSetting("VideoTestSource", "pattern");
    parla::platform::ManualClock clock;
    parla::media::VideoCapture capture(parla::media::systemV4l2Io(), clock, false);
    std::vector<char16_t> names(10 * 256);
    std::int32_t count = 10;
    capture.refreshDeviceList(names.data(), &count, true);
    if (count < 1 || capture.selectDevice(count - 1) != 1) {  // the test camera comes last
        std::fprintf(stderr, "the test camera is not listed\n");
        return 2;
    }
    VIDEOINFOHEADER want{};
    want.AvgTimePerFrame = 0;  // no frames dropped for the rate
    want.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    want.bmiHeader.biWidth = width;
    want.bmiHeader.biHeight = height;
    want.bmiHeader.biPlanes = 1;
    want.bmiHeader.biBitCount = 24;
    Delivered delivered;
    if (capture.startCapture(nullptr, nullptr, Delivered::callback, &want, &delivered) != 1) {
        std::fprintf(stderr, "the test camera does not start at %dx%d\n", width, height);
        return 2;
    }
    auto* source = static_cast<parla::media::TestSource*>(capture.sourceForTest());
    for (std::int64_t i = 0; i <= counter; ++i) {
        source->produceFrame();
    }
    capture.stopCapture();
    if (delivered.image.size() < static_cast<std::size_t>(stride) * height) {
        std::fprintf(stderr, "no frame delivered\n");
        return 2;
    }
    // Bottom-up BGR into top-down RGB.
    Picture ref{width, height, std::vector<std::uint8_t>(shot.rgb.size())};
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src =
            &delivered.image[static_cast<std::size_t>(height - 1 - y) * stride];
        std::uint8_t* dst = &ref.rgb[static_cast<std::size_t>(y) * width * 3];
        for (int x = 0; x < width; ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    if (!writePpm(argv[4], ref)) {
        std::fprintf(stderr, "cannot write %s\n", argv[4]);
        return 2;
    }
    std::printf("counter %lld\n", static_cast<long long>(counter));
    return 0;
}
