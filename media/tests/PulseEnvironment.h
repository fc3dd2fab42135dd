// A private PulseAudio daemon for the device tests: two null sinks, "spk"
// (the speaker, recorded through spk.monitor) and "micsrc" (what the
// microphone hears, through micsrc.monitor), reached by ALSA's pulse plugin
// through an .asoundrc in a temporary HOME. Started once per test program and
// stopped at its end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Clock.h"

extern char** environ;

namespace osmo_test {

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
        char dirTemplate[] = "/tmp/osmo-pulse-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir_ = dirTemplate;
        chmod(dir_.c_str(), 0700);
        const std::string home = dir_ + "/home";
        const std::string runtime = dir_ + "/run";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(runtime);
        chmod(runtime.c_str(), 0700);
        std::ofstream(home + "/.asoundrc")
            << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        unsetenv("PULSE_SERVER");
        setenv("PULSE_SINK", "spk", 1);
        setenv("PULSE_SOURCE", "micsrc.monitor", 1);
        const int started =
            run({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit", "-n",
                 "--use-pid-file=yes", "--load=module-null-sink sink_name=spk",
                 "--load=module-null-sink sink_name=micsrc", "--load=module-native-protocol-unix",
                 "--log-target=file:" + runtime + "/pa.log"});
        ASSERT_EQ(started, 0) << "pulseaudio did not start";
        const auto deadline = platform::steadyClock().nowMs() + 15000;
        while (run({"pactl", "info"}) != 0) {
            ASSERT_LT(platform::steadyClock().nowMs(), deadline) << "pulseaudio does not answer";
            platform::sleepMs(50);
        }
        run({"pactl", "set-default-sink", "spk"});
        run({"pactl", "set-default-source", "micsrc.monitor"});
        running_ = true;
    }

    void TearDown() override {
        if (running_) {
            run({"pulseaudio", "--kill"});
            const auto deadline = platform::steadyClock().nowMs() + 5000;
            while (run({"pulseaudio", "--check"}) == 0 &&
                   platform::steadyClock().nowMs() < deadline) {
                platform::sleepMs(50);
            }
            running_ = false;
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    bool running_ = false;
};

}  // namespace osmo_test
