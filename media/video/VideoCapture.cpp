#include "media/video/VideoCapture.h"

namespace osmo {

VideoCapture::VideoCapture() {
    refreshDeviceList(nullptr, nullptr, true);
}

VideoCapture::~VideoCapture() {
    stopCapture();
}

int VideoCapture::refreshDeviceList(char16_t*, int32_t* count, bool) {
    enumerated_ = true;
    count_ = 0;
    selected_ = -1;
    if (count != nullptr) {
        *count = count_;
    }
    return 1;
}

int VideoCapture::selectDevice(int index) {
    if (!enumerated_) {
        return -2;
    }
    if (index < 0 || index >= count_) {
        return 0;
    }
    return -1;
}

int VideoCapture::startCapture(void*, const OsmoPreviewPosition*, OsmoVideoFrameCallback,
                               const VIDEOINFOHEADER*, void*) {
    if (!enumerated_) {
        return -3;
    }
    return -2;
}

int VideoCapture::stopCapture() {
    return 1;
}

int VideoCapture::deviceConfig() {
    if (!enumerated_) {
        return -2;
    }
    return -3;
}

int VideoCapture::previewResize(void*, const OsmoPreviewPosition*) {
    return -1;
}

}  // namespace osmo
