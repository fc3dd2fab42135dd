// Shared by the tests that run programs: start one with its own environment
// and folder, wait for it, stop it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace parla::hall::test {

class ChildProcess {
  public:
    // Starts program in folder with the current environment plus `extra`
    // ("NAME=value"); output goes to folder/<name>.out.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& folder, const std::vector<std::string>& extra,
                 const std::string& outputName) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<std::string> argvs{program};
        argvs.insert(argvs.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argvs) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = folder + "/" + outputName + ".out";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // The exit status once the program has ended within timeoutMs.
    std::optional<int> wait(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exitStatus_;
    }
    // Reaps the program when it has ended (its status then stays for wait()).
    bool running() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) {
            return true;
        }
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!wait(10000)) {
                ::kill(pid_, SIGKILL);
                wait(10000);
            }
        }
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

}  // namespace parla::hall::test
