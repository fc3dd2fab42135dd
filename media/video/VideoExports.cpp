// Exports of video capture.
#include "media/Osmo.h"
#include "media/video/VideoCapture.h"

using parla::media::fromHandle;
using parla::media::guarded;
using parla::media::VideoCapture;

extern "C" {

OsmoHandle OsmoCreateVideo(void) {
    return parla::media::create<VideoCapture>();
}

// Returns 1 whether or not an object was destroyed, so the result does not tell a caller that the
// handle was wrong.
int32_t OsmoDestroyVideo(OsmoHandle h) {
    // Only a capture handle: the other families have their own destroy function.
    // Not from inside the frame callback: that would wait for its own thread.
    if (fromHandle<VideoCapture>(h) != nullptr && !parla::media::FrameDelivery::inCallback) {
        // The handle is retired before the object goes. The delete stops a running capture and
        // waits for its thread.
        parla::media::OsmoObject* object = parla::media::retire(h, parla::media::Family::kNone);
        parla::media::guardedVoid([object] { delete object; });
    }
    return 1;
}

// A handle that is no capture object gives 0, which differs from the -1 of a call made inside the
// callback.
int32_t OsmoRefreshVideoDeviceList(OsmoHandle h, char16_t* names, int32_t* count, int32_t force) {
    auto* v = fromHandle<VideoCapture>(h);
    return v == nullptr
               ? 0
               : guarded(0, [&] { return v->refreshDeviceList(names, count, force != 0); });
}

int32_t OsmoSelectVideoDevice(OsmoHandle h, int32_t index) {
    auto* v = fromHandle<VideoCapture>(h);
    return v == nullptr ? 0 : guarded(0, [&] { return v->selectDevice(index); });
}

// 0 has several causes: a wrong handle, a null wanted, or a picture format or size that is
// refused. Negative values come from startCapture itself.
int32_t OsmoVideoStartCapture(OsmoHandle h, void* window, const OsmoPreviewPosition* position,
                              OsmoVideoFrameCallback callback, const VIDEOINFOHEADER* wanted,
                              void* user) {
    auto* v = fromHandle<VideoCapture>(h);
    return v == nullptr ? 0 : guarded(0, [&] {
        return v->startCapture(window, position, callback, wanted, user);
    });
}

int32_t OsmoVideoStopCapture(OsmoHandle h) {
    auto* v = fromHandle<VideoCapture>(h);
    return v == nullptr ? 0 : guarded(0, [&] { return v->stopCapture(); });
}

// The second argument is ignored; the settings program is started with the device node alone.
int32_t OsmoVideoDeviceConfig(OsmoHandle h, void*) {
    auto* v = fromHandle<VideoCapture>(h);
    return v == nullptr ? 0 : guarded(0, [&] { return v->deviceConfig(); });
}

// Fails with -1 where the other calls use 0, matching previewResize, which returns 1 or -1.
int32_t OsmoVideoPreviewWndResize(OsmoHandle h, void* window, const OsmoPreviewPosition* position) {
    auto* v = fromHandle<VideoCapture>(h);
    return v == nullptr ? -1 : guarded(-1, [&] { return v->previewResize(window, position); });
}

}  // extern "C"
