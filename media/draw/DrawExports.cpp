// Exports of the draw object.
#include "media/Osmo.h"
#include "media/draw/DrawObject.h"

using parla::media::DrawObject;
using parla::media::fromHandle;
using parla::media::guarded;

extern "C" {

OsmoHandle OsmoCreateDrawObject(void) {
    // The handle is null when the object could not be allocated or registered.
    return parla::media::create<DrawObject>();
}

int32_t OsmoInitialDrawObject(OsmoHandle h, void* window, int32_t maxWidth, int32_t maxHeight,
                              int32_t bitsPerPixel, int32_t stretch) {
    // A null, dead or other family's handle gives null, so the call ends with 0 before any object
    // is touched.
    auto* object = fromHandle<DrawObject>(h);
    if (object == nullptr) {
        return 0;
    }
    return guarded(0, [&] {
        // The cast is unchecked, so window must really be a platform::Surface. The object keeps
        // the pointer and releases the surface in deinitial, so it has to outlive that call.
        return object->initial(static_cast<parla::platform::Surface*>(window), maxWidth, maxHeight,
                               bitsPerPixel, stretch);
    });
}

int32_t OsmoDrawObjectDraw(OsmoHandle h, const void* bits, const BITMAPINFOHEADER* header,
                           const RECT* destination) {
    auto* object = fromHandle<DrawObject>(h);
    if (object == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return object->draw(bits, header, destination); });
}

// The handle stays live afterwards, so the object can be initialised again.
int32_t OsmoDeinitialDrawObject(OsmoHandle h) {
    auto* object = fromHandle<DrawObject>(h);
    if (object == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return object->deinitial(); });
}

}  // extern "C"
