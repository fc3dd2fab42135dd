// The room client's application object: start-up from process start to the
// room window, and the program-wide log "demba.log".
#pragma once

#include <string>

#include "platform/Log.h"
#include "platform/SingleInstance.h"
#include "room/app/LaunchParameters.h"
#include "room/app/PostForm.h"
#include "room/app/RoomSettings.h"

namespace parla::room {

// Where the start-up finds its outside resources. The defaults are the real
// ones; tests point them at private places.
struct AppConfig {
    std::string settingsPath;     // empty: defaultSettings()
    std::string logPath;          // empty: platform::logFilePath(kLogFile)
    std::string launchBlockName;  // empty: NamedSharedMemory::launchBlockName()
    std::string instanceName = "PARLA_ROOM Event";
    std::string runtimeDirectory;  // empty: SingleInstance::runtimeDirectory()
    PostFormOptions post;
};

inline constexpr const char* kLogFile = "demba.log";

// Texts of the start-up's message boxes.
inline constexpr const char* kAlreadyInRoomText =
    "你已在一个房间中了，请退出现在的房间后再进入新的房间！";
inline constexpr const char* kAlreadyInRoomCaption = "提示";
inline constexpr const char* kBadLaunchRecordText = "登录参数获取错误!";
inline constexpr const char* kAppCaption = "demba";

inline constexpr const char* kUsage =
    "usage: demba\n"
    "The room client. The lobby (hall) starts it after leaving the room's launch record\n"
    "in the launch block; started without one it shows \"ERROR:1\" and ends.\n"
    "Settings: parla.ini beside the program, section [ROOM]: LOG (0-4, default 3),\n"
    "VDEVICE, CODEC, IP and PORT (room server override), MM (1: several room clients).\n"
    "When the program folder cannot be written or has no parla.ini, the settings are\n"
    "in $XDG_CONFIG_HOME/parla/parla.ini (~/.config/parla/).\n"
    "Log: demba.log in the current folder, or in $XDG_STATE_HOME/parla/\n"
    "(~/.local/state/parla/) when the program folder cannot be written.\n"
    "Options: -h, --help this text; --version the version, as \"demba VERSION\".\n";

// True when the command line asks for the usage text (--help or -h).
bool wantsUsage(int argc, char** argv);

// Owned and used by the main thread only.
class CdembaApp {
  public:
    enum class Outcome {
        kNotRun,
        kAlreadyRunning,   // another room client runs and MM is 0
        kReadParaFailed,   // no launch block, or it cannot be mapped
        kLaunchRecordBad,  // the block holds no valid launch record
        kRoomCheckFailed,  // post failed, answer malformed or refused
        kReady,            // room check passed; the room window would open
    };

    explicit CdembaApp(AppConfig config = {});
    ~CdembaApp();
    CdembaApp(const CdembaApp&) = delete;
    CdembaApp& operator=(const CdembaApp&) = delete;

    // The start-up. Returns false in every case, as the framework expects;
    // outcome() tells how far it got.
    bool InitInstance();
    int ExitInstance();

    // The program's application object while one is initialised.
    static CdembaApp* instance();

    Outcome outcome() const { return outcome_; }
    const RoomSettings& settings() const { return settings_; }
    const LaunchParameters& launchParameters() const { return launch_; }
    const RoomPara& roomPara() const { return roomPara_; }
    const UserPara& userPara() const { return userPara_; }
    // The room check's one-time login ticket (empty when it gave none).
    const std::string& loginTicket() const { return loginTicket_; }
    platform::Log& log() { return log_; }

  private:
    void openLog();
    bool readLaunchParameters();
    bool roomCheck();

    AppConfig config_;
    platform::Log log_;
    platform::SingleInstance instance_;
    RoomSettings settings_;
    LaunchParameters launch_;
    RoomPara roomPara_;
    UserPara userPara_;
    std::string loginTicket_;
    Outcome outcome_ = Outcome::kNotRun;
};

// The log of the running room client (the application object's; standard
// output before there is one). Every part of the room client writes here.
platform::Log& appLog();

}  // namespace parla::room
