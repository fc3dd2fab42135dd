// Where the client programs keep "parla.ini" and their logs.
//
// A program folder the user can write (a build folder, an unpacked copy)
// keeps today's places: "parla.ini" beside the program, logs in the current
// folder. An installed program's folder is not the user's to write, so:
// - settings: $XDG_CONFIG_HOME/parla/parla.ini (default ~/.config/parla/).
//   That file is also used when the program folder has no "parla.ini". Its
//   entries come first when reading; a key it lacks is read from the program
//   folder's file (the installed defaults, such as [HALL] VERSION). Writes go
//   to it, making the folder (0700) and the file as needed.
// - logs: $XDG_STATE_HOME/parla/ (default ~/.local/state/parla/).
// "Writable" is access(2) for the process's real user. Relative XDG_* values
// are ignored, as the base directory rules ask.
#pragma once

#include <string>
#include <string_view>

namespace parla::platform {

inline constexpr const char* kSettingsFileName = "parla.ini";
inline constexpr const char* kUserFolderName = "parla";

// $XDG_CONFIG_HOME/parla or ~/.config/parla; empty when neither variable is usable.
std::string userConfigFolder();
// $XDG_STATE_HOME/parla or ~/.local/state/parla; empty when neither variable is usable.
std::string userStateFolder();

// True when the real user may write in that folder (access(2), W_OK).
bool folderWritable(const std::string& folder);

class SettingsFile {
  public:
    // One file for reading and writing, as given (tests, a chosen file):
    // set() changes it but never makes it.
    SettingsFile(std::string path = {});  // NOLINT(google-explicit-constructor): a path is a file

    // The settings of the programs in that folder; see the top of this file.
    static SettingsFile locate(const std::string& programFolder);
    // locate(programDirectory()).
    static SettingsFile locate();

    // The value of the first entry of that section and key in path(), else in
    // defaultsPath(); empty when neither has one.
    std::string get(std::string_view key, std::string_view section) const;
    // Sets the value in path() and rewrites it (iniSet). A missing file is made
    // only in the user folder.
    bool set(std::string_view key, std::string_view section, std::string_view value) const;

    // The file written and read first.
    const std::string& path() const { return path_; }
    // The file read for keys path() lacks; empty when there is none.
    const std::string& defaultsPath() const { return defaults_; }
    bool inUserFolder() const { return userFolder_; }

  private:
    std::string path_;
    std::string defaults_;
    bool userFolder_ = false;
};

// The file a client log called `name` ("hall.log") is opened at: the bare name
// (the current folder) when the program folder is writable, else in
// userStateFolder(), which is made (0700) here. The bare name also when there
// is no user folder or it cannot be made.
std::string logFilePath(std::string_view name, const std::string& programFolder);
// logFilePath(name, programDirectory()).
std::string logFilePath(std::string_view name);

}  // namespace parla::platform
