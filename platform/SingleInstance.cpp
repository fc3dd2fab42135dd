/*
 * Marks a running program by an flock() on a file named after the marker. acquire() picks the
 * directory, opens the file, tries for an exclusive lock to learn whether it is alone, then
 * settles on a shared lock. The open descriptor in fd_ is the hold itself, and closing it gives
 * the marker up; the file stays on disk.
 */
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace parla::platform {

SingleInstance::~SingleInstance() {
    release();
}

std::string SingleInstance::fileName(const std::string& name) {
    std::string out;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        // Different names can meet in one file: "A B" and "A_B" both become "A_B.lock" and so are
        // the same marker.
        out += plain ? c : '_';
    }
    if (out.empty() || out == "." || out == "..") {
        out = "_" + out;
    }
    return out + ".lock";
}

std::string SingleInstance::runtimeDirectory() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        struct stat st {};
        if (stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) {
            return xdg;
        }
    }
    const std::string dir = "/tmp/parla-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    struct stat st {};
    // An existing directory passes mkdir() above, so its owner and mode are checked here. lstat()
    // does not follow links, so a link in its place is refused.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        return {};
    }
    return dir;
}

SingleInstance::Result SingleInstance::acquire(const std::string& name,
                                               const std::string& directory) {
    // An object holds at most one marker, and after a failed acquire() it holds none.
    release();
    const std::string dir = directory.empty() ? runtimeDirectory() : directory;
    if (dir.empty()) {
        return Result::kFailed;
    }
    const std::string path = dir + "/" + fileName(name);
    // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
    // lock after this process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Result::kFailed;
    }
    // Alone when nobody else holds any lock; then everybody keeps a shared one.
    Result result = Result::kCreated;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            ::close(fd);
            return Result::kFailed;
        }
        result = Result::kAlreadyExists;
    }
    int rc;
    do {
        // For the first holder this turns the exclusive lock into a shared one. A second program
        // arriving in between gets kAlreadyExists and waits here until that is done.
        rc = flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return Result::kFailed;
    }
    fd_ = fd;
    return result;
}

void SingleInstance::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace parla::platform
