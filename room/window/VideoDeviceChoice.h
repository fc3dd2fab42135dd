// The video device dialog without its widgets: the camera and codec lists it
// opens with, and what OK does (the library's camera and codec, the camera
// restart, the log line, VDEVICE and CODEC in "parla.ini"). GUI thread.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/UserFolders.h"
#include "room/window/RoomWindowCore.h"

namespace parla::room {

inline constexpr const char* kVideoDeviceCaption = "视频设备及视频格式";
inline constexpr const char* kCameraLabel = "摄像头";
inline constexpr const char* kCodecLabel = "视频编码器";
inline constexpr const char* kVolumeButtonText = "打开录音调节窗口";
inline constexpr std::array<const char*, 3> kCodecNames = {"编码器 - 高清", "编码器 - 均衡",
                                                           "编码器 - 流畅"};
inline constexpr std::size_t kCameraNameBuffer = 1024;

class VideoDeviceChoice {
  public:
    VideoDeviceChoice(SessionApi& session, platform::SettingsFile settings, platform::Log& log);

    // Opening: the settings read again, the cameras listed (a rescan), the
    // selections from VDEVICE and CODEC (the first entry when out of range).
    void open();
    const std::vector<std::string>& cameras() const { return cameras_; }  // UTF-8
    int cameraSelection() const { return camera_; }
    int codecSelection() const { return codec_; }

    // OK with the two selections. False when the file could not be written
    // (the library has the new choice all the same).
    bool apply(int camera, int codec);

  private:
    SessionApi& session_;
    const platform::SettingsFile settings_;
    platform::Log& log_;
    std::vector<std::string> cameras_;
    int camera_ = 0;
    int codec_ = 0;
};

}  // namespace parla::room
