// A private PulseAudio daemon for the device tests (testsupport::SoundServer):
// two null sinks, "spk" (the speaker, recorded through spk.monitor) and "micsrc"
// (what the microphone hears, through micsrc.monitor), reached by ALSA's pulse
// plugin too. Started once per test program and stopped at its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/SoundServer.h"

extern char** environ;

namespace parla::media::test {

// A child process with optional stdin/stdout files; killed and reaped by stop().
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool start(const std::vector<std::string>& argv, const std::string& in = "",
               const std::string& out = "") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!in.empty()) {
            posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        }
        if (!out.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        }
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (auto& a : copy) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        const int r = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) {
            pid_ = -1;
        }
        return pid_ > 0;
    }

    // Waits for the end; the exit code, or -1.
    int wait() {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait();
        }
    }

  private:
    pid_t pid_ = -1;
};

inline int run(const std::vector<std::string>& argv) {
    Child c;
    return c.start(argv, "", "/dev/null") ? c.wait() : -1;
}

class PulseEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(server_.start({"spk", "micsrc"}, &why)) << why;
        setenv("PULSE_SINK", "spk", 1);
        setenv("PULSE_SOURCE", "micsrc.monitor", 1);
    }
    void TearDown() override { server_.stop(); }

    const std::string& dir() const { return server_.dir(); }

  private:
    testsupport::SoundServer server_{"osmo-pulse"};
};

}  // namespace parla::media::test
