// Recording the room's video (mode 1) and snapshots of video windows, as the
// room window offers them. GUI thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/Clock.h"
#include "room/window/RoomWindowCore.h"
#include "room/window/SingleDrawObject.h"

namespace parla::room {

inline constexpr int kRoomVideoMode = 1;
inline constexpr int kSnapshotQuality = 90;
inline constexpr const char* kRecordButtonText = "录像";
inline constexpr const char* kStopRecordButtonText = "停止录像";
inline constexpr const char* kRecordingMarkText = "● 正在录像";
inline constexpr const char* kSnapshotMenuText = "保存快照";

// A folder of the user's: the XDG variable when set, else its line in
// $XDG_CONFIG_HOME/user-dirs.dirs (or ~/.config/user-dirs.dirs), else
// $HOME/fallback. "XDG_VIDEOS_DIR" with "Videos", "XDG_PICTURES_DIR" with "Pictures".
std::string userFolder(const char* variable, const char* fallback);

// A file name stem from the room's name (taken from the launch record):
// path separators, control characters and leading dots go, at most 64
// bytes of it are kept (whole UTF-8 characters); the room id when nothing is left.
std::string fileStem(const std::string& roomName, std::int32_t roomId);
// "YYYYMMDD-HHMMSS" in local time.
std::string timeStamp(std::time_t when);

// "<stem>-<time>.wmv" in the folder.
std::string recordingPath(const std::string& folder, const std::string& stem, std::time_t when);
// "<stem>-mic<n>-<time>.jpg" in the folder.
std::string snapshotPath(const std::string& folder, const std::string& stem, int mic,
                         std::time_t when);

class RoomRecording {
  public:
    RoomRecording(SessionApi& session, const platform::Clock& clock)
        : session_(session), clock_(clock) {}
    ~RoomRecording();

    // Creates the folder and starts the library's room-video recorder on the
    // file. False (with error()) when the folder cannot be made or the library
    // has no session.
    bool start(const std::string& path);
    void stop();
    bool recording() const { return recording_; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    std::int64_t elapsedMs() const { return recording_ ? clock_.nowMs() - startMs_ : 0; }
    // "● 正在录像 01:05" while recording, "" otherwise.
    std::string markText() const;

  private:
    SessionApi& session_;
    const platform::Clock& clock_;
    bool recording_ = false;
    std::int64_t startMs_ = 0;
    std::string path_;
    std::string error_;
};

// The picture a video window shows, as a JPEG file (the folder is made when
// missing). The export's result: 1 written, 0 nothing to save (no picture
// yet, or the window was busy), -1 the file cannot be written.
int saveSnapshot(CSingleDrawObject& draw, const std::string& path);

}  // namespace parla::room
