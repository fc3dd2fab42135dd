/*
 * Copies each bitmap into frame_, converts it to 32-bit pixels in offscreen_ and presents that on
 * the surface. initial sizes both buffers for the largest picture, and draw refuses headers beyond
 * those limits, so no buffer grows while drawing. When the surface reports itself lost, draw
 * prepares it again and returns 0, leaving the picture to a later call. The methods ending in
 * Locked expect the caller to hold mutex_.
 */
#include "media/draw/DrawObject.h"

#include <cstring>

#include "media/core/Dib.h"

namespace parla::media {

namespace {}  // namespace

int DrawObject::initial(platform::Surface* surface, int maxWidth, int maxHeight, int bitsPerPixel,
                        int stretch) {
    // Called before the lock is taken, because deinitial locks the same non-recursive mutex. A
    // refused initial therefore still ends the previous setup.
    deinitial();
    std::lock_guard lock(mutex_);
    if (surface == nullptr || maxWidth <= 0 || maxHeight <= 0 || bitsPerPixel <= 0 ||
        bitsPerPixel > 32 || maxWidth > 16384 || maxHeight > 16384) {
        return 0;
    }
    surface_ = surface;
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    maxBits_ = bitsPerPixel;
    stretch_ = stretch != 0;
    // Rows are padded: 175 pixels at 24 bits are 525 bytes, which dibStride rounds up to 528.
    frame_.assign(dibStride(maxWidth, bitsPerPixel) * static_cast<std::size_t>(maxHeight), 0);
    offscreen_.assign(static_cast<std::size_t>(maxWidth) * maxHeight, 0);
    // With a zero width and height, draw returns 0 until a first header arrives.
    header_ = BITMAPINFOHEADER{};
    initialized_ = prepareLocked();
    if (!initialized_) {
        surface_ = nullptr;
        frame_.clear();
        offscreen_.clear();
    }
    return initialized_ ? 1 : 0;
}

bool DrawObject::prepareLocked() {
    // Whatever was prepared earlier is released first, as this also runs again after a loss.
    surface_->release();
    prepared_ = surface_->prepare(maxWidth_, maxHeight_);
    return prepared_;
}

int DrawObject::deinitial() {
    std::lock_guard lock(mutex_);
    // surface_ is set only while initialized_ is true, so repeated calls and the destructor do
    // nothing more here.
    if (initialized_) {
        surface_->release();
        surface_ = nullptr;
        prepared_ = false;
        frame_.clear();
        frame_.shrink_to_fit();
        offscreen_.clear();
        offscreen_.shrink_to_fit();
        header_ = BITMAPINFOHEADER{};
        stretch_ = true;
        initialized_ = false;
    }
    return 1;
}

// The frame buffer (as the stored header describes it) into the off-screen
// picture at (0, 0, w, h). False for a depth the conversion does not know.
bool DrawObject::convertLocked(int w, int h) {
    const int bits = header_.biBitCount;
    if (bits != 16 && bits != 24 && bits != 32) {
        return false;
    }
    const std::size_t stride = dibStride(w, bits);
    const bool topDown = header_.biHeight < 0;
    for (int y = 0; y < h; ++y) {
        // A positive biHeight means the bottom row is stored first: with h = 4, output row 0 reads
        // stored row 3. A negative one reads the rows in order.
        const std::uint8_t* row =
            frame_.data() + stride * static_cast<std::size_t>(topDown ? y : h - 1 - y);
        // Output rows lie maxWidth_ pixels apart even for a narrower picture; draw passes the same
        // distance on in the SurfaceImage.
        std::uint32_t* out = offscreen_.data() + static_cast<std::size_t>(y) * maxWidth_;
        for (int x = 0; x < w; ++x) {
            std::uint32_t r, g, b;
            if (bits == 16) {
                // Two bytes, low one first, with five bits per colour: 0x7C00 gives r = 31 << 3 =
                // 248 and no green or blue.
                const unsigned v = row[x * 2] | (row[x * 2 + 1] << 8);
                r = ((v >> 10) & 31) << 3;
                g = ((v >> 5) & 31) << 3;
                b = (v & 31) << 3;
            } else {
                // Three or four bytes per pixel in the order blue, green, red; a fourth byte is
                // ignored.
                const int step = bits / 8;
                b = row[x * step];
                g = row[x * step + 1];
                r = row[x * step + 2];
            }
            out[x] = (r << 16) | (g << 8) | b;
        }
    }
    return true;
}

DrawObject::Layout DrawObject::layout(int w, int h, const platform::SurfaceRect& area,
                                      bool stretch) {
    Layout l;
    if (stretch) {
        l.source = {0, 0, w, h};
        l.destination = area;
        return l;
    }
    // Handles one direction at a time. An area of 100 for an image of 160 shows the middle, source
    // 30 to 130. An area of 200 starting at 10 centres the same image at 30 to 190.
    auto axis = [](int start, int extent, int image, int& srcStart, int& srcLen, int& dstStart,
                   int& dstLen) {
        if (extent < image) {
            dstStart = start;
            dstLen = extent;
            srcStart = (image - extent) / 2;
            srcLen = extent;
        } else {
            srcStart = 0;
            srcLen = image;
            dstStart = start + (extent - image) / 2;
            dstLen = image;
        }
    };
    int sx, sw, dx, dw, sy, sh, dy, dh;
    axis(area.left, area.width(), w, sx, sw, dx, dw);
    axis(area.top, area.height(), h, sy, sh, dy, dh);
    l.source = {sx, sy, sx + sw, sy + sh};
    l.destination = {dx, dy, dx + dw, dy + dh};
    // The bands stop one pixel short of the picture on each side.
    if (dw < area.width()) {
        l.bands.push_back({area.left, area.top, dx - 1, area.bottom});
        l.bands.push_back({dx + dw + 1, area.top, area.right, area.bottom});
    }
    if (dh < area.height()) {
        l.bands.push_back({area.left, area.top, area.right, dy - 1});
        l.bands.push_back({area.left, dy + dh + 1, area.right, area.bottom});
    }
    return l;
}

int DrawObject::draw(const void* bits, const BITMAPINFOHEADER* header, const RECT* destination) {
    std::lock_guard lock(mutex_);
    if (!initialized_ || destination == nullptr) {
        return 0;
    }
    // Without a header the last accepted one applies. A new one is checked in full before it is
    // stored, so a refused header leaves the old one intact.
    if (header != nullptr) {
        if (header->biWidth <= 0 || header->biWidth > maxWidth_ || dibHeight(*header) == 0 ||
            dibHeight(*header) > maxHeight_ || header->biBitCount == 0 ||
            header->biBitCount > maxBits_) {
            return 0;
        }
        header_ = *header;
        header_.biSize = sizeof(BITMAPINFOHEADER);
    }
    const int w = header_.biWidth;
    const int h = dibHeight(header_);
    if (w <= 0 || h <= 0) {
        return 0;
    }
    // Null bits draw the stored frame again. Otherwise bits must hold h full padded rows, and the
    // limits checked above make them fit frame_.
    if (bits != nullptr) {
        std::memcpy(frame_.data(), bits,
                    static_cast<std::size_t>(h) * dibStride(w, header_.biBitCount));
    }
    // Reached after an earlier prepare failed. The call returns 0 even if this one succeeds, but
    // the frame is already stored, so a later draw with null bits can show it.
    if (!prepared_) {
        prepareLocked();
        return 0;
    }
    // The header check limits the depth only by its maximum, so a depth such as 8 gets this far
    // and fails here.
    if (!convertLocked(w, h)) {
        return 0;
    }
    const platform::SurfaceRect area{destination->left, destination->top, destination->right,
                                     destination->bottom};
    const Layout l = layout(w, h, area, stretch_);
    for (const platform::SurfaceRect& band : l.bands) {
        // The bands are filled before the picture is presented, and a loss here skips the rest of
        // the draw.
        if (surface_->fill(band, kBandColour) == platform::SurfaceResult::kLost) {
            prepareLocked();
            return 0;
        }
    }
    const platform::SurfaceImage image{offscreen_.data(), w, h, maxWidth_};
    if (surface_->present(image, l.source, l.destination) == platform::SurfaceResult::kLost) {
        prepareLocked();
        return 0;
    }
    return 1;
}

}  // namespace parla::media
