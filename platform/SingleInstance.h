// A named marker that a program is running ("PARLA_ROOM Event", "PARLA_HALL
// Event"): a file lock in the user's runtime directory, released by the kernel
// when the process ends. Every holder keeps a shared lock, so the marker
// exists as long as any holder runs.
#pragma once

#include <string>

namespace parla::platform {

class SingleInstance {
  public:
    enum class Result { kCreated, kAlreadyExists, kFailed };

    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Creates or joins the marker. `directory` empty: runtimeDirectory().
    Result acquire(const std::string& name, const std::string& directory = {});
    void release();
    bool held() const { return fd_ >= 0; }

    // $XDG_RUNTIME_DIR when it is an absolute path to a directory, otherwise
    // /tmp/parla-<uid> (created with mode 0700; refused unless it is our own
    // private directory). Empty when neither can be used.
    static std::string runtimeDirectory();
    // The lock file for a marker name: characters other than letters, digits,
    // "-", "_" and "." become "_", then ".lock" ("PARLA_ROOM_Event.lock").
    static std::string fileName(const std::string& name);

  private:
    int fd_ = -1;
};

}  // namespace parla::platform
