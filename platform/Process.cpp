#include "platform/Process.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace platform {
namespace {

bool isExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string ownDirectory() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    std::string path(buffer, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return isExecutable(program) ? program : std::string();
    }
    const std::string own = ownDirectory();
    if (!own.empty() && isExecutable(own + "/" + program)) {
        return own + "/" + program;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && isExecutable(dir + "/" + program)) {
            return dir + "/" + program;
        }
    }
    return {};
}

}  // namespace

bool spawnProgram(const std::string& program, const std::vector<std::string>& args) {
    const std::string path = resolve(program);
    if (path.empty()) {
        return false;
    }
    std::vector<std::string> storage;
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    // Reap the child whenever it ends, so that it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}

bool spawnCommandLine(const std::string& commandLine) {
    std::istringstream in(commandLine);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    if (words.empty()) {
        return false;
    }
    const std::string program = words.front();
    words.erase(words.begin());
    return spawnProgram(program, words);
}

bool isProcessRunning(const std::string& name) {
    const std::string wanted = name.substr(0, 15);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    const uid_t uid = ::getuid();
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        struct stat st {};
        if (::stat(("/proc/" + pid).c_str(), &st) != 0 || st.st_uid != uid) {
            continue;
        }
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string command;
        if (std::getline(comm, command) && command == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace platform
