// Pictures and measurements shared by the video tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/Osmo.h"

namespace parla::media::test {

inline BITMAPINFOHEADER rgbHeader(int width, int height, int bits) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<uint16_t>(bits);
    h.biCompression = 0;
    const long long rows = height < 0 ? -static_cast<long long>(height) : height;
    h.biSizeImage =
        static_cast<uint32_t>(((bits * static_cast<long long>(width) / 8 + 3) & ~3LL) * rows);
    return h;
}

inline BITMAPINFOHEADER codedHeader(int width, int height, uint32_t fourcc) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = fourcc;
    return h;
}

struct Bgr {
    uint8_t b, g, r;
};

// A bottom-up 24-bit picture (rows stored bottom row first, as bitmaps are):
// smooth gradients, a square that moves with `frame`, and the top eighth of
// the picture (as seen) red, the bottom eighth blue.
inline std::vector<uint8_t> testPicture(int width, int height, int frame) {
    const int stride = (width * 3 + 3) & ~3;
    std::vector<uint8_t> image(static_cast<std::size_t>(stride) * height, 0);
    const int sq = width / 8;
    const int sx = (frame * 4) % (width - sq);
    const int sy = height / 3;
    for (int y = 0; y < height; ++y) {  // y = 0: the top row as seen
        uint8_t* row = image.data() + static_cast<std::size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            Bgr p{static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height),
                  static_cast<uint8_t>(128 + 60 * std::sin((x + y) / 23.0))};
            if (y < height / 8) {
                p = {30, 30, 220};
            } else if (y >= height - height / 8) {
                p = {220, 30, 30};
            }
            if (x >= sx && x < sx + sq && y >= sy && y < sy + sq) {
                p = {240, 240, 240};
            }
            std::memcpy(row + x * 3, &p, 3);
        }
    }
    return image;
}

// The pixel at (x, y), y = 0 being the top row as seen, of a bottom-up 24-bit picture.
inline Bgr pixelAt(const std::vector<uint8_t>& image, int width, int height, int x, int y) {
    const int stride = (width * 3 + 3) & ~3;
    Bgr p;
    std::memcpy(&p, image.data() + static_cast<std::size_t>(height - 1 - y) * stride + x * 3, 3);
    return p;
}

// Peak signal-to-noise ratio in dB over every byte of two equal-sized pictures.
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) {
        return 0;
    }
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    const double mse = sum / a.size();
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace parla::media::test
