/*
 * Runs a script that builds a private sound server in a fresh temporary folder, then points the
 * environment of this process at that folder. prepare() and start() differ only in the arguments
 * they pass to setUp(), which first ends an earlier server. stop() undoes the set-up in reverse,
 * daemon first and folder last, and does nothing when there is no folder. The environment belongs
 * to the whole process and stays as set after stop(), so only one server at a time can be the one
 * that clients find.
 */
#include "testsupport/SoundServer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace parla::testsupport {

namespace {

const std::string kScript = PARLA_SOUND_SERVER_SCRIPT;

// Runs the script with its output in log; true when it ends with status 0.
bool runScript(const std::vector<std::string>& args, const std::string& log) {
    // posix_spawn wants pointers to writable strings, so the arguments are copied. argv points
    // into copy, which must not change from here on.
    std::vector<std::string> copy = {kScript};
    copy.insert(copy.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of the set-up when stop() later writes to the same log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The actions run in the order they were added, so stderr follows stdout into the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, kScript.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        return false;
    }
    int status = 0;
    pid_t done = -1;
    // A signal can interrupt the wait; without the retry the script would count as failed and stay
    // unreaped.
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    return done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

const std::string& SoundServer::dir() const {
    // The function returns a reference, so the empty string has to outlive the call.
    static const std::string none;
    return tmp_ ? tmp_->path() : none;
}

bool SoundServer::setUp(const std::vector<std::string>& args, std::string* why) {
    stop();
    tmp_ = std::make_unique<TempDir>(prefix_);
    const std::string& d = tmp_->path();
    const std::string log = d + "/sound-server.log";
    std::vector<std::string> all = args;
    // The folder goes right behind the command: {"start", "spk"} becomes {"start", folder, "spk"}.
    // args must therefore not be empty.
    all.insert(all.begin() + 1, d);
    // Set before the script runs, so that stop() also cleans up after a start that failed halfway.
    running_ = all[0] == "start";
    if (!runScript(all, log)) {
        if (why != nullptr) {
            *why = kScript + " " + all[0] + " failed: " + readFile(log).value_or("(no output)");
        }
        return false;
    }
    ::setenv("HOME", (d + "/home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d + "/home/.config").c_str(), 1);
    ::unsetenv("PULSE_SERVER");
    return true;
}

bool SoundServer::prepare(std::string* why) {
    return setUp({"prepare"}, why);
}

bool SoundServer::start(const std::vector<std::string>& sinks, std::string* why,
                        const std::vector<std::string>& modules) {
    std::vector<std::string> args = {"start"};
    args.insert(args.end(), sinks.begin(), sinks.end());
    if (!modules.empty()) {
        // Marks for the script where the sinks end and the modules begin.
        args.push_back("--");
        args.insert(args.end(), modules.begin(), modules.end());
    }
    return setUp(args, why);
}

void SoundServer::stop() {
    if (!tmp_) {
        return;
    }
    if (running_) {
        // Has to come before the folder goes, since the script is given its path and logs into it.
        runScript({"stop", tmp_->path()}, tmp_->path() + "/sound-server.log");
        running_ = false;
    }
    if (keep_) {
        tmp_->keep();
        keep_ = false;
    }
    tmp_.reset();
}

}  // namespace parla::testsupport
