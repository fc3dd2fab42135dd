// A program the tests start and stop themselves (the web back end).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace parla::room::test {

// Holds at most one child. pid_ is positive from a successful start until the child has been
// reaped, and the methods that reap it set pid_ back to -1. Copying is deleted because two owners
// would signal and reap the same process.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Starts `args[0]` with its output sent to `logFile`.
    bool start(const std::vector<std::string>& args, const std::string& logFile) {
        std::vector<char*> argv;
        for (const auto& a : args) {
            // The pointers refer to the caller's strings, which outlive the spawn call; the cast
            // only satisfies the C signature.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output is opened first, then duplicated onto standard error, so both share one
        // file position. Appending keeps the output of an earlier child in the same log.
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // This variant does not search PATH, so the first argument has to be a path to the
        // program.
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
        }
        return rc == 0;
    }

    // Polls until something accepts connections on the loopback port, or the
    // child ends, or the deadline passes.
    bool waitForPort(int port, std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (!running()) {
                return false;
            }
            // Every attempt uses a new socket, since the state of one after a failed connect is
            // unspecified.
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (ok) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Runs to its end; returns its exit status (-1 when it did not end in time).
    int wait(std::chrono::seconds deadline = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child is still running, which keeps the
            // deadline in force.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                // A normal end gives the exit code. A signal gives 128 plus its number, as in
                // shells: SIGTERM, 15, gives 143.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Also reaps a child that has ended and drops its exit status, so a later wait() returns -1.
    bool running() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // SIGTERM, then SIGKILL when it does not end within five seconds.
    void stop() {
        // This guard matters: kill() with 0 or -1 would signal a whole process group or every
        // process it may reach.
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        if (wait(std::chrono::seconds(5)) == -1 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace parla::room::test
