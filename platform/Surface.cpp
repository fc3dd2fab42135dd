/*
 * Implements a drawing surface on an array of pixels, with one mutex around each access to its
 * changing state. Drawing works only between a successful prepare() and the next release() or
 * markLost(); outside that, fill() and present() return kLost and change nothing. The picture
 * itself outlives a loss, so pixels drawn before it can still be read.
 */
#include "platform/Surface.h"

#include <algorithm>

namespace parla::platform {

// Negative sizes become 0 and give an empty picture. The pixel count uses the members rather than
// the arguments, which relies on width_ and height_ being declared before pixels_.
ImageSurface::ImageSurface(int width, int height, std::uint32_t background)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), background) {}

bool ImageSurface::prepare(int, int) {
    std::lock_guard lock(mutex_);
    // Refused attempts count as well. The requested size is ignored because the picture's size is
    // fixed.
    ++prepareCount_;
    prepared_ = available_;
    return prepared_;
}

void ImageSurface::release() {
    std::lock_guard lock(mutex_);
    prepared_ = false;
}

void ImageSurface::markLost() {
    std::lock_guard lock(mutex_);
    prepared_ = false;
}

// Takes effect at the next prepare(); a surface already prepared can still be drawn on after
// false.
void ImageSurface::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

int ImageSurface::prepareCount() const {
    std::lock_guard lock(mutex_);
    return prepareCount_;
}

SurfaceResult ImageSurface::fill(const SurfaceRect& rect, std::uint32_t rgb) {
    std::lock_guard lock(mutex_);
    if (!prepared_) {
        return SurfaceResult::kLost;
    }
    // A rectangle that is inverted or wholly outside leaves x0 >= x1 or y0 >= y1, so nothing is
    // drawn and the result is still kOk.
    const int x0 = std::max(rect.left, 0), x1 = std::min(rect.right, width_);
    const int y0 = std::max(rect.top, 0), y1 = std::min(rect.bottom, height_);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            pixels_[static_cast<std::size_t>(y) * width_ + x] = rgb;
        }
    }
    return SurfaceResult::kOk;
}

SurfaceResult ImageSurface::present(const SurfaceImage& image, const SurfaceRect& source,
                                    const SurfaceRect& destination) {
    std::lock_guard lock(mutex_);
    if (!prepared_) {
        return SurfaceResult::kLost;
    }
    const int dw = destination.width(), dh = destination.height();
    const int sw = source.width(), sh = source.height();
    // An empty rectangle or missing image is nothing to draw, not a loss. This also keeps dw and
    // dh from being zero in the divisions below.
    if (image.pixels == nullptr || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) {
        return SurfaceResult::kOk;
    }
    const int x0 = std::max(destination.left, 0), x1 = std::min(destination.right, width_);
    const int y0 = std::max(destination.top, 0), y1 = std::min(destination.bottom, height_);
    // Positions are scaled from the unclipped destination edge, so clipping does not move the
    // picture. With the destination from -5 to 5 and a source 10 wide starting at 0, x 0 reads
    // source column 5; with 4 source columns on 2, columns 0 and 2 are taken. The product is
    // formed in long long so that it cannot overflow an int.
    for (int y = y0; y < y1; ++y) {
        // Nearest source pixel of each destination pixel.
        const int sy =
            source.top + static_cast<int>(static_cast<long long>(y - destination.top) * sh / dh);
        // Source rows outside the image are skipped, and the surface keeps its old pixels there.
        if (sy < 0 || sy >= image.height) {
            continue;
        }
        for (int x = x0; x < x1; ++x) {
            const int sx = source.left +
                           static_cast<int>(static_cast<long long>(x - destination.left) * sw / dw);
            if (sx < 0 || sx >= image.width) {
                continue;
            }
            pixels_[static_cast<std::size_t>(y) * width_ + x] =
                image.pixels[static_cast<std::size_t>(sy) * image.stride + sx];
        }
    }
    return SurfaceResult::kOk;
}

std::uint32_t ImageSurface::pixel(int x, int y) const {
    std::lock_guard lock(mutex_);
    // Outside the picture the answer is 0, which cannot be told from a black pixel.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return 0;
    }
    return pixels_[static_cast<std::size_t>(y) * width_ + x];
}

std::vector<std::uint32_t> ImageSurface::pixels() const {
    // The copy is made under the lock, so the caller gets one consistent picture even while others
    // draw.
    std::lock_guard lock(mutex_);
    return pixels_;
}

}  // namespace parla::platform
