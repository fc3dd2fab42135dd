// The frame counter that the media library's test camera ("VideoTestSource"
// set to "pattern") draws into the centre of every picture, and its reader.
// The counter is 24 bits in big black and white blocks with a check byte, so
// it survives cropping, scaling to another size near the centre and lossy
// coding. Header only: tests of any library can read pictures with it.
#pragma once

#include <cstdint>
#include <cstring>

namespace parla::media {

constexpr int kBlock = 16;   // pixels per block side
constexpr int kColumns = 8;  // blocks per row: one byte
constexpr int kRows = 4;     // three counter bytes (low first) and the check byte
constexpr int kCodeWidth = kColumns * kBlock;
constexpr int kCodeHeight = kRows * kBlock;
constexpr std::uint32_t kCounterMask = 0xFFFFFF;

inline std::uint32_t checkByte(std::uint32_t counter) {
    return ((counter & 0xFF) ^ ((counter >> 8) & 0xFF) ^ ((counter >> 16) & 0xFF) ^ 0x5A) & 0xFF;
}

// Whether the block at (row, column) of the code is white for this counter.
inline bool codeBit(std::uint32_t counter, int row, int column) {
    const std::uint32_t byte = row < 3 ? (counter >> (8 * row)) & 0xFF : checkByte(counter);
    return ((byte >> column) & 1) != 0;
}

// The code's top-left corner in a picture of this size (top-down coordinates).
inline int codeLeft(int width) {
    return (width - kCodeWidth) / 2;
}
inline int codeTop(int height) {
    return (height - kCodeHeight) / 2;
}

// Brightness 0..255 of one pixel of a 16 (X1R5G5B5), 24 (BGR) or 32 (BGRX) bit row.
inline int pixelBrightness(const std::uint8_t* row, int x, int bitCount) {
    int r, g, b;
    if (bitCount == 16) {
        std::uint16_t p;
        std::memcpy(&p, row + 2 * x, 2);
        r = ((p >> 10) & 0x1F) << 3;
        g = ((p >> 5) & 0x1F) << 3;
        b = (p & 0x1F) << 3;
    } else {
        const std::uint8_t* q = row + (bitCount / 8) * x;
        b = q[0];
        g = q[1];
        r = q[2];
    }
    return (r * 77 + g * 150 + b * 29) >> 8;
}

// The counter drawn into an RGB picture (16 = X1R5G5B5, 24 or 32 bits, rows padded to 4
// bytes, bottomUp: the first row in memory is the bottom one); -1 when the
// picture holds no readable code.
inline std::int64_t readCounter(const void* image, int width, int height, int bitCount,
                                bool bottomUp) {
    if (image == nullptr || (bitCount != 16 && bitCount != 24 && bitCount != 32) ||
        width < kCodeWidth || height < kCodeHeight) {
        return -1;
    }
    const int stride = (bitCount * width / 8 + 3) & ~3;
    const auto* bytes = static_cast<const std::uint8_t*>(image);
    const int left = codeLeft(width);
    const int top = codeTop(height);
    std::uint32_t value[kRows] = {};
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            // The inner half of the block: a shift of a few pixels does not matter.
            int sum = 0;
            int n = 0;
            for (int y = kBlock / 4; y < kBlock - kBlock / 4; ++y) {
                const int py = top + row * kBlock + y;
                const std::uint8_t* line =
                    bytes + static_cast<std::size_t>(bottomUp ? height - 1 - py : py) * stride;
                for (int x = kBlock / 4; x < kBlock - kBlock / 4; ++x) {
                    sum += pixelBrightness(line, left + column * kBlock + x, bitCount);
                    ++n;
                }
            }
            if (sum / n >= 128) {
                value[row] |= 1u << column;
            }
        }
    }
    const std::uint32_t counter = value[0] | (value[1] << 8) | (value[2] << 16);
    return value[3] == checkByte(counter) ? static_cast<std::int64_t>(counter) : -1;
}

}  // namespace parla::media
