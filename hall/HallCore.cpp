/*
 * Gathers the lobby's settings, passes a picked room to the room client through shared memory, and
 * decides whether the page's version answer calls for an installer. openBlock has to succeed
 * before onBeforeNavigate can hand a room over; from then on a navigation with the request prefix
 * is copied into the block and the client is started. The version check keeps no state: free
 * functions split the answer and derive a file name, and HallCore only adds the installed version.
 */
#include "hall/HallCore.h"

#include <cstdio>
#include <cstring>

#include "platform/IniFile.h"
#include "platform/Process.h"
#include "platform/UserFolders.h"

namespace parla::hall {

HallConfig loadHallConfig(const std::string& programDirectory, const std::string& lobbyUrlOption) {
    HallConfig c;
    c.programDirectory = programDirectory;
    c.iniPath = programDirectory + "/" + kIniFile;
    c.blockName = platform::NamedSharedMemory::launchBlockName();
    const auto settings = platform::SettingsFile::locate(programDirectory);
    c.lobbyUrl = settings.get("LOBBY_URL", kIniSection);
    if (!lobbyUrlOption.empty()) {
        c.lobbyUrl = lobbyUrlOption;
    }
    // The default comes last, so it applies only when both the option and the setting are empty.
    if (c.lobbyUrl.empty()) {
        c.lobbyUrl = kDefaultLobbyUrl;
    }
    c.keyring = settings.get("KEYRING", kIniSection);
    if (c.keyring.empty()) {
        c.keyring = "parla-updates.gpg";
    }
    // front() needs a non-empty string, which the default above guarantees. With programDirectory
    // "/opt/p", "keys.gpg" becomes "/opt/p/keys.gpg", while "/etc/keys.gpg" stays as it is.
    if (c.keyring.front() != '/') {
        c.keyring = programDirectory + "/" + c.keyring;
    }
    return c;
}

std::string installedVersion(const std::string& iniPath) {
    return platform::iniGet("VERSION", kIniSection, iniPath);
}

bool writeLaunchRecord(void* block, std::size_t blockSize, std::string_view record) {
    // Equal sizes are refused too, because the zero needs a byte: a block of 8 takes a record of 7
    // bytes, not 8.
    if (block == nullptr || record.size() >= blockSize) {
        return false;
    }
    auto* bytes = static_cast<char*>(block);
    std::memcpy(bytes, record.data(), record.size());
    bytes[record.size()] = '\0';
    return true;
}

std::string installerFileName(std::string_view url) {
    const auto slash = url.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (name.empty() || name.find('\\') != std::string_view::npos ||
        name.find(':') != std::string_view::npos || name.find("..") != std::string_view::npos) {
        return {};
    }
    return std::string(name);
}

VersionCheck checkClientVersion(std::string_view answer, std::string_view installed) {
    VersionCheck check;
    const auto semicolon = answer.find(';');
    if (answer.empty() || semicolon == std::string_view::npos) {
        return check;
    }
    check.version = std::string(answer.substr(0, semicolon));
    check.url = std::string(answer.substr(semicolon + 1));
    if (check.version == installed) {
        return check;
    }
    check.fileName = installerFileName(check.url);
    check.action =
        check.fileName.empty() ? VersionCheck::Action::kBadUrl : VersionCheck::Action::kUpdate;
    return check;
}

HallCore::HallCore(HallConfig config, platform::Log& log) : config_(std::move(config)), log_(log) {}

HallCore::~HallCore() {
    closeBlock();
}

bool HallCore::openBlock() {
    if (block_.create(config_.blockName, platform::NamedSharedMemory::kLaunchBlockSize)) {
        return true;
    }
    if (block_.error() == platform::NamedSharedMemory::Error::kMapFailed) {
        std::printf("Could not map view of file (%d).\n", block_.errorCode());
    } else {
        std::printf("Could not create file mapping object (%d).\n", block_.errorCode());
    }
    std::fflush(stdout);
    return false;
}

void HallCore::closeBlock() {
    block_.close();
}

HandOff HallCore::onBeforeNavigate(std::string_view address) {
    const std::string_view prefix = kRequestPrefix;
    if (address.substr(0, prefix.size()) != prefix) {
        return HandOff::kNotARequest;
    }
    const std::string_view record = address.substr(prefix.size());
    if (!block_.isOpen()) {
        log_.write(platform::Log::kError, "Launch Demba.No launch block.");
        return HandOff::kNoBlock;
    }
    if (!writeLaunchRecord(block_.data(), block_.size(), record)) {
        log_.writef(platform::Log::kError, "Launch Demba.Record too long (%zu bytes).",
                    record.size());
        return HandOff::kTooLong;
    }
    // The record must be in the block before the client starts. A failed start leaves it there.
    const int code = platform::startProgram(config_.roomClient, {}, config_.programDirectory);
    if (code != 0) {
        log_.writef(platform::Log::kError, "Launch Demba.CreateProcess.%d", code);
        return HandOff::kStartFailed;
    }
    return HandOff::kStarted;
}

VersionCheck HallCore::checkVersion(std::string_view answer) const {
    return checkClientVersion(answer, installedVersion(config_.iniPath));
}

std::string HallCore::badUrlText(std::string_view url) {
    return std::string(kBadUpdateUrl) + "\n" + std::string(url);
}

}  // namespace parla::hall
