// The own camera of a session: starts and restarts it (or, when no camera
// works, a still picture every 100 ms), shows every frame to the application
// as local preview, encodes frames while sending is enabled and permitted and
// hands the encoded units to the subscribers (the VideoSender).
//
// Threads: the capture thread or the StillPictureThread run the frame path;
// the session thread starts and stops the camera; the exports change the bit
// rate and the flags. The encoder is guarded by encoderMutex_.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/Osmo.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Worker.h"
#include "viewlib/ClarvoLib.h"
#include "viewlib/record/OwnStreamRecorder.h"
#include "viewlib/video/SubscriberSlot.h"

namespace parla::viewlib {

// Box texts of the camera start (English, Chinese) and their title.
inline constexpr const char* kVideoDeviceErrorEn = "Video input device error!";
inline constexpr const char* kVideoRecordErrorEn = "Video input device record error!";
inline constexpr const char* kVideoCodecErrorEn = "Video codec error!";
inline constexpr const char* kVideoDeviceErrorCh = "视频设备故障或者已被其它应用程序占用！";
inline constexpr const char* kVideoCodecErrorCh = "视频编码器初始化失败！";
inline constexpr const char* kVideoErrorTitleCh = "错误提示";
inline constexpr const char* kVideoErrorTitleEn = "Error";

// PARAM_VIDEO_CODEC: 0 WMV3, 1 MP42, any other XVID.
std::uint32_t codecFourcc(std::int32_t codecParam);

// The picture shown instead of a camera: 352 x 288, 24 bits, bottom-up.
inline constexpr int kStillWidth = 352;
inline constexpr int kStillHeight = 288;
std::vector<std::uint8_t> drawStillPicture();

class CaptureHub {
  public:
    static constexpr int kSubscribers = 255;
    static constexpr std::size_t kEncodeCapacity = 1500000;
    static constexpr std::size_t kFormatCapacity = 1000;
    static constexpr int kKeySeconds = 4;
    static constexpr int kStillPeriodMs = 100;
    static constexpr int kPushWaitMs = 10;

    struct Camera {
        int device = 0;
        int width = 320;
        int height = 240;
        int depth = 24;
        int fps = 25;
        int kbps = 256;
        std::int32_t codec = 0;  // PARAM_VIDEO_CODEC
        bool english = false;    // language of the boxes
    };

    CaptureHub(const platform::Clock& clock, platform::Log& log);
    ~CaptureHub();
    CaptureHub(const CaptureHub&) = delete;
    CaptureHub& operator=(const CaptureHub&) = delete;

    void setFrameCallback(ClarvoFrameCallback callback, void* user);
    // The own-stream recorder: prepared at each camera start, fed the encoded frames.
    void setRecorder(record::OwnStreamRecorder* recorder) { recorder_ = recorder; }
    // Session thread. True when frames are coming (camera or still picture).
    bool startCamera(const Camera& camera);
    void stopCamera();
    // kbit/s; re-creates a running encoder when the rate differs.
    void setBitrate(int kbps);

    // An encoded-unit subscriber: its slot index, -1 when all 255 are taken.
    int registerSubscriber();
    void unregisterSubscriber(int index);
    SubscriberSlot* slot(int index);

    void setSendingEnabled(bool on) { sendingEnabled_.store(on); }
    void setSendingPermitted(bool on) { sendingPermitted_.store(on); }
    bool sendingEnabled() const { return sendingEnabled_.load(); }
    bool running() const { return running_.load(); }
    bool noCamera() const { return noCamera_.load(); }
    int bitrateKbps() const;
    std::uint32_t encoderFourcc() const;
    // The frame interval the encoder was set up with (ms): it counts its key interval in frames.
    int encoderFrameMs() const;

    // The frame path (capture thread, still-picture thread); public for tests.
    void onFrame(const std::uint8_t* image, std::size_t bytes);
    std::uint64_t unitsEncoded() const { return encoded_.load(); }
    std::uint64_t framesShown() const { return shown_.load(); }

  private:
    static void captureCallback(double elapsedMs, const void* image, std::int32_t bytes,
                                void* user);
    bool openEncoder(std::uint32_t fourcc, int kbps);  // encoderMutex_ held
    void closeEncoder();                               // encoderMutex_ held
    void box(const Camera& c, const char* en, const char* ch);
    void stillPictureLoop();

    const platform::Clock& clock_;
    platform::Log& log_;
    const std::int64_t createdMs_;

    std::mutex callbackMutex_;
    ClarvoFrameCallback callback_ = nullptr;  // guarded by callbackMutex_
    void* user_ = nullptr;                    // guarded by callbackMutex_

    record::OwnStreamRecorder* recorder_ = nullptr;  // set before the camera starts
    OsmoHandle capture_ = nullptr;                   // session thread
    BITMAPINFOHEADER input_{};                       // written before frames flow
    int fps_ = 25;

    mutable std::mutex encoderMutex_;
    OsmoHandle encoder_ = nullptr;                        // guarded by encoderMutex_
    std::uint32_t fourcc_ = 0;                            // guarded by encoderMutex_
    int kbps_ = 0;                                        // guarded by encoderMutex_
    int frameMs_ = 0;                                     // guarded by encoderMutex_
    std::array<std::uint8_t, kFormatCapacity> format_{};  // guarded by encoderMutex_
    std::size_t formatLength_ = 0;                        // guarded by encoderMutex_
    std::unique_ptr<std::uint8_t[]> encodeBuffer_;        // guarded by encoderMutex_
    std::unique_ptr<std::uint8_t[]> unitBuffer_;          // guarded by encoderMutex_

    std::atomic<bool> sendingEnabled_{true};
    std::atomic<bool> sendingPermitted_{false};
    std::atomic<bool> noCamera_{false};
    std::atomic<bool> running_{false};

    std::vector<std::uint8_t> still_;
    platform::Worker stillThread_;

    std::mutex subscribersMutex_;
    std::array<SubscriberSlot, kSubscribers> slots_;
    std::atomic<int> subscribers_{0};

    std::atomic<std::uint64_t> encoded_{0};
    std::atomic<std::uint64_t> shown_{0};
};

}  // namespace parla::viewlib
