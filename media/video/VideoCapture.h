// Camera capture: lists the capture devices (V4L2 nodes, then the test camera
// when the "VideoTestSource" setting names one), opens one, chooses its frame
// size, and delivers its frames as bottom-up RGB of exactly the wanted size at
// no more than the wanted rate. Calls are serialised by the object's lock;
// frames reach the callback on the source's thread, which never takes the
// lock: called from the callback, the operations fail at once instead of
// waiting for the thread that runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/Osmo.h"
#include "media/core/OsmoObject.h"
#include "media/video/CaptureSource.h"
#include "media/video/FrameDelivery.h"
#include "media/video/V4l2Io.h"
#include "platform/Clock.h"

namespace parla::media {

constexpr int kMaxVideoDevices = 10;
constexpr int kDeviceNameChars = 256;  // one 512-byte entry of UTF-16

// The capability the start sets: sorted by width, then height, the first that
// covers the wanted size, else the largest. Null for an empty list.
const Capability* chooseCapability(std::vector<Capability>& caps, int wantedWidth,
                                   int wantedHeight);

class VideoCapture final : public OsmoObject {
  public:
    VideoCapture();
    // For tests: the device calls go to io, time comes from clock, and a
    // test camera produces frames only when told (pacedTestSource false).
    VideoCapture(V4l2Io& io, const platform::Clock& clock, bool pacedTestSource);
    ~VideoCapture() override;

    int refreshDeviceList(char16_t* names, std::int32_t* count, bool force);
    int selectDevice(int index);
    int startCapture(void* window, const OsmoPreviewPosition* position,
                     OsmoVideoFrameCallback callback, const VIDEOINFOHEADER* wanted, void* user);
    int stopCapture();
    int deviceConfig();
    int previewResize(void* window, const OsmoPreviewPosition* position);

    // Tests: the selected source and the current delivery (null when none).
    CaptureSource* sourceForTest();
    FrameDelivery* deliveryForTest();

  private:
    struct Device {
        std::string name;  // UTF-8
        std::string path;  // device node; empty for the test camera
        std::string testSetting;
    };

    void enumerateLocked(int capacity);
    void releaseSelectionLocked();
    void stopLocked();
    int startLocked(void* window, const OsmoPreviewPosition* position,
                    OsmoVideoFrameCallback callback, const VIDEOINFOHEADER& wanted, void* user);
    void copyNamesLocked(char16_t* names) const;

    V4l2Io& io_;
    const platform::Clock& clock_;
    const bool pacedTestSource_;

    std::mutex lock_;
    bool enumerated_ = false;                  // guarded by lock_
    std::vector<Device> devices_;              // guarded by lock_
    int selected_ = -1;                        // guarded by lock_
    std::unique_ptr<CaptureSource> source_;    // guarded by lock_
    bool capturing_ = false;                   // guarded by lock_
    std::unique_ptr<FrameDelivery> delivery_;  // guarded by lock_; used by the source's thread
};

}  // namespace parla::media
