// Full-duplex sound: a looping capture buffer and a looping render buffer of
// period size x period count bytes, with a notification per period. The
// capture side runs through an echo canceller fed with what was rendered and
// a noise suppressor before it reaches the capture buffer.
#pragma once

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "media/Osmo.h"
#include "media/audio/PcmDevice.h"
#include "media/core/OsmoObject.h"
#include "platform/Worker.h"

namespace parla::media {

class DuplexDirectsound final : public OsmoObject {
  public:
    // Render silence queued before the first period.
    static constexpr int kPrerollMs = 20;
    // With a ceiling: a standing render queue this much above the target is cut.
    static constexpr int kTargetSlackMs = 8;

    DuplexDirectsound() = default;
    ~DuplexDirectsound() override;

    int initialize(const WAVEFORMATEX* format, int periodBytes, int periodCount,
                   OsmoDuplexCaptureCallback captureCallback, void* captureUser,
                   OsmoDuplexRenderCallback renderCallback, void* renderUser);
    int close();
    void setDevices(int capture, int render) {
        captureDevice_ = capture;
        renderDevice_ = render;
    }
    int isEffectOk() const { return effects_.load() ? 1 : 0; }
    int getVolume(int kind);
    int setVolume(int kind, int volume);

  private:
    // What the notification thread waits for: either buffer's event (woken
    // through the notifier's worker, which also ends the wait on stop).
    struct Signals {
        std::mutex mutex;
        bool capture = false;  // guarded by mutex; auto-reset
        bool render = false;   // guarded by mutex; auto-reset
    };

    void engine();        // moves periods between the buffers and ALSA
    void notification();  // hands periods to the callbacks
    void processCapture(std::int16_t* samples, const std::int16_t* played);
    // Sets the reference delay from what the devices themselves hold.
    void alignReference();
    void signal(bool capture);
    void releaseAll();

    std::atomic<bool> initialized_{false};
    WAVEFORMATEX format_{};
    int periodBytes_ = 0;
    int periodCount_ = 0;
    int bufferBytes_ = 0;
    OsmoDuplexCaptureCallback captureCallback_ = nullptr;
    void* captureUser_ = nullptr;
    OsmoDuplexRenderCallback renderCallback_ = nullptr;
    void* renderUser_ = nullptr;
    int captureDevice_ = -1;  // stored, not used
    int renderDevice_ = -1;   // stored, not used

    Pcm capturePcm_;                              // engine thread
    Pcm renderPcm_;                               // engine thread
    SpeexEchoState* echo_ = nullptr;              // engine thread
    SpeexPreprocessState* preprocess_ = nullptr;  // engine thread
    std::atomic<bool> effects_{false};
    // The echo reference runs through a delay line as long as the sound
    // spends inside the two devices, so that the canceller's tail only has to
    // cover the outside echo path.
    std::vector<std::int16_t> referenceLine_;     // engine thread
    std::vector<spx_int16_t> mic_, ref_, clean_;  // engine thread: one mono period each
    std::size_t referencePos_ = 0;                // engine thread
    int referenceDelay_ = 0;                      // engine thread
    int alignAt_ = 0;                             // engine thread: period count to align at
    int periodsDone_ = 0;                         // engine thread
    int xrunsSeen_ = 0;                           // engine thread
    int renderCuts_ = 0;                          // engine thread: periods left out

    std::mutex bufferMutex_;
    std::vector<std::uint8_t> captureBuffer_;  // guarded by bufferMutex_
    std::vector<std::uint8_t> renderBuffer_;   // guarded by bufferMutex_
    int captureWrite_ = 0;                     // guarded by bufferMutex_ (device position)
    int renderPlay_ = 0;                       // guarded by bufferMutex_ (device position)
    int captureRead_ = 0;                      // notification thread
    int renderWrite_ = 0;                      // notification thread

    Signals signals_;
    platform::Worker engine_;
    platform::Worker notifier_;
};

}  // namespace parla::media
