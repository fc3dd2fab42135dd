// The process-wide parameter record. Written by ClarvoLib_SetParameters (and by
// the library where noted), read by every session thread: all access goes
// through the record's mutex, readers take a copy.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "net/NetlaneLib.h"
#include "viewlib/ClarvoLib.h"

namespace parla::viewlib {

constexpr std::int32_t kLanguageChinese = 0;
constexpr std::int32_t kLanguageEnglish = 1;

struct SettingsValues {
    // proxy
    std::string proxyHost;  // at most 64 bytes
    std::int32_t proxyPort = 0;
    std::int32_t proxyType = NET_PROXY_DIRECT;
    std::int32_t proxyAuth = 0;
    std::string proxyUser;
    std::string proxyPassword;
    // the room check's login ticket (at most 128 bytes); never logged
    std::string loginTicket;
    // audio
    std::int32_t audio = 1;
    std::int32_t audioSend = 1;
    std::int32_t audioPlay = 1;
    // video (stored now; applied by the capture and video objects)
    std::int32_t video = 1;
    std::int32_t videoWidth = 320;
    std::int32_t videoHeight = 240;
    std::int32_t videoFps = 25;
    void* videoUser = nullptr;
    ClarvoFrameCallback videoCallback = nullptr;
    std::int32_t videoBitrate = 256;  // kbit/s
    std::int32_t videoCapture = 1;
    std::int32_t videoSend = 1;
    std::int32_t videoDevice = 0;
    std::int32_t videoCodec = 0;  // 0 WMV3, 1 MP42, other XVID
    // events
    ClarvoEventCallback eventCallback = nullptr;
    void* eventUser = nullptr;
    // set by the library
    std::uint8_t delayedPlayout = 0;
    std::int32_t playoutDelayMs = 1500;
    std::int32_t videoOnTcp = 0;
    std::int32_t language = 0;  // kLanguageChinese or kLanguageEnglish
    std::int32_t captureDepth = 24;
    std::string deviceName;  // always empty: no parameter sets it
    // stored without effect
    std::map<int, std::int32_t> otherInts;
    std::map<int, void*> otherPointers;
    std::array<std::uint8_t, 1024> block816{};

    // "0 = WMV3" codec flag as sent in VIDEOCODEC.
    std::int32_t videoCodecFlag() const { return videoCodec == VIDEO_CODEC_WMV3 ? 1 : 0; }
};

class SessionSettings {
  public:
    SessionSettings();

    // Stores a parameter as ClarvoLib_SetParameters describes. Returns true
    // when the code is known (1056 counts as known but stores nothing).
    bool set(int code, const void* value, int len);

    SettingsValues snapshot() const;
    // The event callback and its user pointer, read together.
    std::pair<ClarvoEventCallback, void*> eventTarget() const;
    // The video frame callback and its user pointer, read together.
    std::pair<ClarvoFrameCallback, void*> videoTarget() const;

    void setDelayedPlayout(std::uint8_t flag);
    void setVideoOnTcp(std::int32_t value);
    void setLanguage(std::int32_t language);
    // The encoder of an audio engine failed: audio sending and playing stay
    // off for later sessions until the application sets them again.
    void disableAudioSendAndPlay();

    // Back to the load-time defaults (tests).
    void reset();

  private:
    mutable std::mutex mutex_;
    SettingsValues values_;  // guarded by mutex_
};

// The language value "Lang" of the library's stored settings: "en" (any
// case) gives English, anything else Chinese; a missing value is stored as "ch".
std::int32_t storedLanguage();

// The one record of the process (its language read from the stored settings).
SessionSettings& sessionSettings();

}  // namespace parla::viewlib
