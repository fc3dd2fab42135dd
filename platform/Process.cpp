/*
 * Finds executables, starts them with posix_spawn and looks through /proc for running ones. Both
 * ways of starting share spawn(): startProgram() searches for the file and leaves the waiting to a
 * detached thread, while runProgram() takes a path as given and blocks until the child ends. The
 * two spawn...() helpers reduce startProgram() to a yes or no, with this program's own directory
 * searched first.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/ProgramDirectory.h"

extern char** environ;

namespace parla::platform {

namespace {

// The regular-file test matters because directories usually carry the execute bit too. stat()
// follows links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The pointers lead into the strings of storage, so storage must stay alive and unchanged until
// the spawn is done. The closing null marks the end of the list for the new program.
std::vector<char*> argumentVector(std::vector<std::string>& storage) {
    std::vector<char*> argv;
    for (auto& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Every descriptor beyond standard input, output and error is closed in the
// child. quiet: those three go to /dev/null; outputFd >= 0 becomes childFd (>= 3).
int spawn(pid_t& pid, const std::string& path, std::vector<std::string> storage, bool quiet,
          int childFd, int outputFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int keep = 3;
    if (outputFd >= 0 && childFd >= 3) {
        // The child performs these actions in the order they are added. The copy comes first,
        // while outputFd still refers to the caller's file; the /dev/null opens or the closing
        // below could otherwise take it away. With childFd 3, closing starts at 4.
        posix_spawn_file_actions_adddup2(&actions, outputFd, childFd);
        keep = childFd + 1;
    }
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, keep);
    std::vector<char*> argv = argumentVector(storage);
    // posix_spawn returns the error number itself rather than setting errno, which lets
    // startProgram() pass it on.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

}  // namespace

std::string findProgram(const std::string& name, const std::string& ownDirectory) {
    if (name.empty()) {
        return {};
    }
    // A name with a slash is never searched for; a relative one is resolved against the current
    // directory.
    if (name.find('/') != std::string::npos) {
        return isExecutableFile(name) ? name : std::string();
    }
    if (!ownDirectory.empty() && isExecutableFile(ownDirectory + "/" + name)) {
        return ownDirectory + "/" + name;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    // Each round cuts off the part before the first colon: "/usr/bin:/bin" gives "/usr/bin", then
    // "/bin", and the empty rest ends the loop.
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        // Empty and relative entries are passed over, so PATH cannot make the search depend on the
        // current directory.
        if (!dir.empty() && dir[0] == '/' && isExecutableFile(dir + "/" + name)) {
            return dir + "/" + name;
        }
    }
    return {};
}

int startProgram(const std::string& name, const std::vector<std::string>& args,
                 const std::string& ownDirectory) {
    const std::string path = findProgram(name, ownDirectory);
    if (path.empty()) {
        return ENOENT;
    }
    // The child sees the name as the caller wrote it as its argument 0, not the path that was
    // found.
    std::vector<std::string> storage{name};
    storage.insert(storage.end(), args.begin(), args.end());
    pid_t pid = 0;
    const int rc = spawn(pid, path, std::move(storage), false, -1, -1);
    if (rc != 0) {
        return rc;
    }
    // Nobody waits for the child; this thread reaps it when it ends.
    std::thread([pid] {
        // pid is captured by value because startProgram() may have returned long before the child
        // ends. An unreaped child would stay behind as a zombie.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

int runProgram(const std::string& path, const std::vector<std::string>& args, int childFd,
               int outputFd) {
    std::vector<std::string> storage{path};
    storage.insert(storage.end(), args.begin(), args.end());
    pid_t pid = 0;
    if (spawn(pid, path, std::move(storage), true, childFd, outputFd) != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again; other
    // errors end it.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child killed by a signal has no exit status and gives -1, the same as one that never
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool spawnProgram(const std::string& program, const std::vector<std::string>& args) {
    return startProgram(program, args, programDirectory()) == 0;
}

bool spawnCommandLine(const std::string& commandLine) {
    std::istringstream in(commandLine);
    std::vector<std::string> words;
    std::string word;
    // Quotes are ordinary characters here: play "a b" becomes the three words play, "a and b".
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
    // The kernel cuts comm to 15 characters, so a longer name must be cut too or it would never
    // match. Names that agree in their first 15 characters are therefore not told apart.
    const std::string wanted = name.substr(0, 15);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    const uid_t uid = ::getuid();
    bool found = false;
    while (dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        // Only the entries made up of digits are processes; /proc holds other files as well.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        struct stat st {};
        // A process may end between readdir() and this call; the failed stat() then just skips it.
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

}  // namespace parla::platform
