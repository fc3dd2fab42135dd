// A private PulseAudio daemon with null sinks for the tests of this process, set
// up by tools/testenv/sound-server.sh (the one set-up the test scripts use too).
// start() points HOME, XDG_RUNTIME_DIR and XDG_CONFIG_HOME of this process (and
// so of the programs it starts) at a temporary folder: ALSA's "default" reaches
// the daemon, "mon_<sink>" records the monitor of each null sink, and a client
// finding no daemon fails instead of starting one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/TempDir.h"

namespace parla::testsupport {

class SoundServer {
  public:
    explicit SoundServer(std::string_view prefix = "parla-sound") : prefix_(prefix) {}
    ~SoundServer() { stop(); }
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // The folder and the environment only, no daemon: clients find no sound server.
    bool prepare(std::string* why = nullptr);
    // A null sink per name (the first is the default sink, the monitor of the last
    // the default source) and the further modules ("module-x arg=value") after
    // them. False, with the reason in why, when the daemon does not come up.
    bool start(const std::vector<std::string>& sinks = {"spk", "micsrc"},
               std::string* why = nullptr, const std::vector<std::string>& modules = {});
    // Stops the daemon and removes the folder (unless keepFolder() was called).
    void stop();
    // Leaves the folder (logs, recordings) behind for a look after the run.
    void keepFolder() { keep_ = true; }
    // The folder; empty before prepare() or start().
    const std::string& dir() const;

  private:
    bool setUp(const std::vector<std::string>& args, std::string* why);

    std::string prefix_;
    std::unique_ptr<TempDir> tmp_;
    bool running_ = false;
    bool keep_ = false;
};

}  // namespace parla::testsupport
