/*
 * Chooses the paths of the settings file and the logs, and reads and writes settings there. A base
 * folder comes from an absolute XDG variable or else from HOME, and an empty string travels up to
 * the caller when neither gives one. locate() fixes the main path, the optional defaults path and
 * the user-folder flag once; get() and set() then work from those three and go to the file again
 * on each call. Folders are made only when something is about to be written: by set() for
 * settings, by logFilePath() for logs.
 */
#include "platform/UserFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/IniFile.h"
#include "platform/ProgramDirectory.h"

namespace parla::platform {
namespace {

// $VARIABLE when it is an absolute path, else $HOME/fallback; empty without either.
std::string baseFolder(const char* variable, const char* fallback) {
    // A relative value falls through to HOME, as an unset one does.
    if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') {
        return v;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::string(home) + "/" + fallback;
    }
    return {};
}

std::string userFolder(const char* variable, const char* fallback) {
    const std::string base = baseFolder(variable, fallback);
    return base.empty() ? base : base + "/" + kUserFolderName;
}

// Makes the folder and the missing ones above it, each with mode 0700.
bool makeFolders(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    // Recurses upwards until a folder exists, then creates on the way back: with only /home/u
    // present, /home/u/.config/parla makes .config first and parla second. A slash at position 0
    // ends the climb, since the root needs no making.
    const auto slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(folder.substr(0, slash))) {
        return false;
    }
    // EEXIST counts as success because another process may make the folder between the stat()
    // above and this call.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool isFile(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string userConfigFolder() {
    return userFolder("XDG_CONFIG_HOME", ".config");
}

std::string userStateFolder() {
    return userFolder("XDG_STATE_HOME", ".local/state");
}

bool folderWritable(const std::string& folder) {
    return ::access(folder.c_str(), W_OK) == 0;
}

SettingsFile::SettingsFile(std::string path) : path_(std::move(path)) {}

SettingsFile SettingsFile::locate(const std::string& programFolder) {
    const std::string own = programFolder + "/" + kSettingsFileName;
    // A read-only file in a writable folder fails the last test, so it can only serve as the
    // defaults of the user's file.
    if (isFile(own) && folderWritable(programFolder) && ::access(own.c_str(), W_OK) == 0) {
        return SettingsFile(own);
    }
    const std::string user = userConfigFolder();
    // userFolder_ stays false here, so set() refuses to create the file if it is missing.
    if (user.empty()) {
        return SettingsFile(own);
    }
    SettingsFile s(user + "/" + kSettingsFileName);
    // Lets set() create the folder and the file; neither needs to exist yet.
    s.userFolder_ = true;
    if (isFile(own)) {
        s.defaults_ = own;
    }
    return s;
}

SettingsFile SettingsFile::locate() {
    return locate(programDirectory());
}

std::string SettingsFile::get(std::string_view key, std::string_view section) const {
    if (const auto file = IniFile::load(path_)) {
        // An entry with an empty value still counts as found, so it hides the default.
        if (const IniEntry* e = file->find(section, key)) {
            return e->value;
        }
    }
    return defaults_.empty() ? std::string() : iniGet(key, section, defaults_);
}

bool SettingsFile::set(std::string_view key, std::string_view section,
                       std::string_view value) const {
    if (userFolder_) {
        const auto slash = path_.rfind('/');
        if (!makeFolders(path_.substr(0, slash))) {
            return false;
        }
    } else if (!isFile(path_)) {
        return false;
    }
    return iniSet(key, section, value, path_);
}

std::string logFilePath(std::string_view name, const std::string& programFolder) {
    const std::string bare(name);
    if (folderWritable(programFolder)) {
        return bare;
    }
    const std::string folder = userStateFolder();
    if (folder.empty() || !makeFolders(folder)) {
        return bare;
    }
    return folder + "/" + bare;
}

std::string logFilePath(std::string_view name) {
    return logFilePath(name, programDirectory());
}

}  // namespace parla::platform
