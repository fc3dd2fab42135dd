// A drawing target handed to a library in place of a window: the library
// keeps its own pictures and presents parts of them into rectangles of the
// surface. The program's widget implements it (and paints from what it got);
// ImageSurface is an in-memory one.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace parla::platform {

struct SurfaceRect {
    int left = 0;
    int top = 0;
    int right = 0;   // exclusive
    int bottom = 0;  // exclusive
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const SurfaceRect&) const = default;
};

// Pixels 0x00RRGGBB, top row first; stride in pixels.
struct SurfaceImage {
    const std::uint32_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

enum class SurfaceResult {
    kOk,
    kLost,  // the surface went away (closed, resized, another owner): prepare again
};

class Surface {
  public:
    virtual ~Surface() = default;
    // (Re)creates what presenting pictures of up to width x height needs.
    // False when the surface cannot be used now.
    virtual bool prepare(int width, int height) = 0;
    virtual void release() = 0;
    // Fills a rectangle (client coordinates, clipped to the surface).
    virtual SurfaceResult fill(const SurfaceRect& rect, std::uint32_t rgb) = 0;
    // Copies the source part of the image into the destination rectangle,
    // scaling when the sizes differ (clipped to the surface).
    virtual SurfaceResult present(const SurfaceImage& image, const SurfaceRect& source,
                                  const SurfaceRect& destination) = 0;
};

// A surface in memory: a picture of a fixed size that presents land in.
// Thread-safe. markLost() makes the next operation report kLost until the
// surface is prepared again (what a window that was closed or resized does).
class ImageSurface final : public Surface {
  public:
    ImageSurface(int width, int height, std::uint32_t background = 0);

    bool prepare(int width, int height) override;
    void release() override;
    SurfaceResult fill(const SurfaceRect& rect, std::uint32_t rgb) override;
    SurfaceResult present(const SurfaceImage& image, const SurfaceRect& source,
                          const SurfaceRect& destination) override;

    void markLost();
    // Refuses prepare() while set (a window that is not there).
    void setAvailable(bool available);
    int prepareCount() const;
    int width() const { return width_; }
    int height() const { return height_; }
    std::uint32_t pixel(int x, int y) const;
    std::vector<std::uint32_t> pixels() const;

  private:
    const int width_;
    const int height_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> pixels_;  // guarded by mutex_
    bool prepared_ = false;              // guarded by mutex_
    bool available_ = true;              // guarded by mutex_
    int prepareCount_ = 0;               // guarded by mutex_
};

}  // namespace parla::platform
