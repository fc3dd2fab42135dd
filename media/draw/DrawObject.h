// Shows device-independent bitmaps in a rectangle of a platform::Surface:
// each picture goes into a frame buffer of the maximum size, is converted to
// an off-screen picture, and that is presented stretched to the rectangle or
// centred at its own size with black bands. Every operation takes the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "media/Osmo.h"
#include "media/core/OsmoObject.h"
#include "platform/Surface.h"

namespace parla::media {

class DrawObject final : public OsmoObject {
  public:
    static constexpr std::uint32_t kBandColour = 0;

    DrawObject() = default;
    ~DrawObject() override { deinitial(); }

    int initial(platform::Surface* surface, int maxWidth, int maxHeight, int bitsPerPixel,
                int stretch);
    int draw(const void* bits, const BITMAPINFOHEADER* header, const RECT* destination);
    int deinitial();

    // Source and destination rectangles of a draw, and the bands to fill.
    struct Layout {
        platform::SurfaceRect source;
        platform::SurfaceRect destination;
        std::vector<platform::SurfaceRect> bands;
    };
    static Layout layout(int imageWidth, int imageHeight, const platform::SurfaceRect& area,
                         bool stretch);

  private:
    bool prepareLocked();
    bool convertLocked(int width, int height);

    std::mutex mutex_;
    bool initialized_ = false;                        // guarded by mutex_
    bool prepared_ = false;                           // guarded by mutex_
    platform::Surface* surface_ = nullptr;            // guarded by mutex_
    int maxWidth_ = 0, maxHeight_ = 0, maxBits_ = 0;  // guarded by mutex_
    std::vector<std::uint8_t> frame_;                 // guarded by mutex_
    std::vector<std::uint32_t> offscreen_;            // guarded by mutex_
    BITMAPINFOHEADER header_{};                       // guarded by mutex_
    bool stretch_ = true;                             // guarded by mutex_
};

}  // namespace parla::media
