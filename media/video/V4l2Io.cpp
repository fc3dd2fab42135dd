/*
 * Puts the system calls used to talk to camera devices behind the V4l2Io interface. systemV4l2Io()
 * returns one shared instance, which holds no state. xioctl() works on top of any implementation,
 * which must therefore report failure as the system does, with a negative result and errno.
 */
#include "media/video/V4l2Io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace parla::media {
namespace {

class SystemV4l2Io final : public V4l2Io {
  public:
    std::vector<std::string> devicePaths() override {
        std::vector<std::pair<long, std::string>> found;
        if (DIR* dir = opendir("/dev")) {
            while (dirent* e = readdir(dir)) {
                const std::string name = e->d_name;
                // Takes video followed by digits alone, so video and video0a are left out. The
                // number is kept for sorting, which puts video10 after video2.
                if (name.size() > 5 && name.compare(0, 5, "video") == 0 &&
                    name.find_first_not_of("0123456789", 5) == std::string::npos) {
                    found.emplace_back(std::strtol(name.c_str() + 5, nullptr, 10), "/dev/" + name);
                }
            }
            closedir(dir);
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> paths;
        for (auto& f : found) {
            paths.push_back(f.second);
        }
        return paths;
    }

    int open(const std::string& path) override {
        // Non-blocking, so that waiting for a frame is left to waitReadable() and its timeout.
        return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }

    void close(int fd) override { ::close(fd); }

    int ioctl(int fd, unsigned long request, void* arg) override {
        return ::ioctl(fd, request, arg);
    }

    void* map(int fd, std::size_t length, std::int64_t offset) override {
        void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
        // mmap reports failure as MAP_FAILED, which is not null.
        return p == MAP_FAILED ? nullptr : p;
    }

    void unmap(void* address, std::size_t length) override { ::munmap(address, length); }

    // Returns 1 for readable, 0 for a timeout or a signal, and -1 for an error. Error bits win
    // even when data is ready as well.
    int waitReadable(int fd, int timeoutMs) override {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0) {
            return errno == EINTR ? 0 : -1;
        }
        if (r == 0) {
            return 0;
        }
        return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? -1 : 1;
    }
};

}  // namespace

V4l2Io& systemV4l2Io() {
    static SystemV4l2Io io;
    return io;
}

int xioctl(V4l2Io& io, int fd, unsigned long request, void* arg) {
    int r;
    // A signal can interrupt the call before it finishes, so it is repeated; other errors go to
    // the caller with errno intact.
    do {
        r = io.ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace parla::media
