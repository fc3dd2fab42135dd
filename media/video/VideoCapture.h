// Camera capture: lists the capture devices, opens one, and delivers its
// frames as bottom-up RGB of the wanted size at no more than the wanted rate.
#pragma once

#include <cstdint>

#include "media/Osmo.h"
#include "media/core/OsmoObject.h"

namespace osmo {

class VideoCapture final : public OsmoObject {
  public:
    VideoCapture();
    ~VideoCapture() override;

    int refreshDeviceList(char16_t* names, int32_t* count, bool force);
    int selectDevice(int index);
    int startCapture(void* window, const OsmoPreviewPosition* position,
                     OsmoVideoFrameCallback callback, const VIDEOINFOHEADER* wanted, void* user);
    int stopCapture();
    int deviceConfig();
    int previewResize(void* window, const OsmoPreviewPosition* position);

  private:
    bool enumerated_ = false;
    int count_ = 0;
    int selected_ = -1;
};

}  // namespace osmo
