// The lobby's logic without a window: settings, the launch block, the room
// hand-off and the client version check. GUI thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Log.h"
#include "platform/NamedSharedMemory.h"

namespace parla::hall {

inline constexpr const char* kIniFile = "parla.ini";
inline constexpr const char* kIniSection = "HALL";
inline constexpr const char* kDefaultLobbyUrl = "http://127.0.0.1:8080/pages/lobby.html";
inline constexpr const char* kRoomClient = "demba";
inline constexpr const char* kRequestPrefix = "json::";
// The block holds the record and its terminating zero.
inline constexpr std::size_t kMaxLaunchRecord = platform::NamedSharedMemory::kLaunchBlockSize - 1;
inline constexpr const char* kBadUpdateUrl = "版本更新的URL错误！";

struct HallConfig {
    std::string programDirectory;  // where "parla.ini", the room client and downloads live
    std::string iniPath;           // "parla.ini" there, the installed VERSION
    std::string lobbyUrl;          // the lobby page
    std::string keyring;           // trusted keys of installer signatures
    std::string blockName;         // the launch block
    std::string roomClient = kRoomClient;
    std::string gpgv = "gpgv";
};

// Settings of the lobby: section "HALL" of the "parla.ini" that
// platform::SettingsFile::locate finds for programDirectory (LOBBY_URL,
// KEYRING; a relative keyring is taken from programDirectory), then the
// command-line value of the lobby page when it is not empty. The installed
// version is always read from the file beside the program (iniPath): it is the
// installation's, not the user's.
HallConfig loadHallConfig(const std::string& programDirectory, const std::string& lobbyUrlOption);

// The installed client version: key "VERSION" of section "HALL"; empty when
// missing.
std::string installedVersion(const std::string& iniPath);

// Copies the record with its terminating zero to the start of the block;
// bytes after the zero stay as they were. False (block unchanged) when the
// record does not fit.
bool writeLaunchRecord(void* block, std::size_t blockSize, std::string_view record);

enum class HandOff {
    kNotARequest,  // let the navigation go on
    kStarted,      // record written, room client started
    kTooLong,      // record does not fit the block; nothing started
    kNoBlock,      // no block mapped; nothing started
    kStartFailed,  // record written, room client could not be started
};

// The outcome of a version check (the answer of the page's GetClientVersion).
struct VersionCheck {
    enum class Action { kNone, kBadUrl, kUpdate };
    Action action = Action::kNone;
    std::string version;
    std::string url;
    std::string fileName;
};

// The local file name of an installer address: the text after its last "/".
// Empty when that is empty or holds a backslash, a colon or "..".
std::string installerFileName(std::string_view url);

// Splits the answer at its first ";" and compares the version with the
// installed one byte for byte.
VersionCheck checkClientVersion(std::string_view answer, std::string_view installed);

class HallCore {
  public:
    HallCore(HallConfig config, platform::Log& log);
    ~HallCore();
    HallCore(const HallCore&) = delete;
    HallCore& operator=(const HallCore&) = delete;

    const HallConfig& config() const { return config_; }
    platform::Log& log() { return log_; }

    // Creates and maps the launch block. On failure the reason goes to
    // standard output ("Could not create file mapping object (%d).\n" or
    // "Could not map view of file (%d).\n").
    bool openBlock();
    void closeBlock();
    bool blockOpen() const { return block_.isOpen(); }
    const platform::NamedSharedMemory& block() const { return block_; }

    // A navigation of the lobby page: "json::" + record starts a room.
    HandOff onBeforeNavigate(std::string_view address);

    // The version check for the page's answer: reads the installed version.
    VersionCheck checkVersion(std::string_view answer) const;
    // The text of the box for an unusable installer address.
    static std::string badUrlText(std::string_view url);

  private:
    HallConfig config_;
    platform::Log& log_;
    platform::NamedSharedMemory block_;
};

}  // namespace parla::hall
